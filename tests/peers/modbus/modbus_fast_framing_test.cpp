// Fast framing against the independent slaves: with a byte gap far longer than the test waits, every
// answer (each function's, and exception answers) can only come back because the link ended it on its
// last byte; and it comes back exactly as the byte gap delivers it with the setting off.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/modbus/modbus_master.h"
#include "tests/peers/modbus/peer_fixture.h"

namespace kavrin {
namespace {

using namespace std::chrono_literals;
using peers::Arr;
using peers::PeerFixture;
using peers::PeerKind;
using peers::TPrivateSettings;

// The link's byte timeout with fast framing on: any answer left to the gap would keep the test
// waiting this long, far beyond the limit of its wait for the results.
constexpr int kLongByteGapMs = 60000;
constexpr auto kResultsLimit = 20s;

// One request of each function the master sends, writes first so that both runs read the same tables.
// QIDs are set per run. The libmodbus slave leaves functions 7, 8 and 17 unanswered: it gets the first
// eleven only.
std::vector<TVariant> Requests(bool libmodbus) {
  std::vector<TVariant> all{
      Arr({3, 0, 0, 10, TVariant(uint16_t{0xBEEF})}),             // function 6
      Arr({3, 0, 0, 11, TVariant(int32_t{-123456})}),             // function 16
      Arr({6, 0, 0, 7, true}),                                    // function 5
      Arr({6, 0, 0, 20, Arr({true, false, true, true, false})}),  // function 15
      Arr({2, 0, 0, 10, dtUnsignedWord, 3}),                      // function 3
      Arr({4, 0, 0, 10, dtSingle, 2}),                            // function 4
      Arr({4, 0, 0, 0, dtUnsignedWord, 125}),                     // function 4, the longest answer
      Arr({5, 0, 0, 20, 5}),                                      // function 1
      Arr({7, 0, 0, 0, 11}),                                      // function 2
      Arr({2, 0, 0, 5000, dtSignedWord, 1}),                      // exception: illegal data address
      Arr({4, 0, 0, 999, dtUnsignedWord, 2}),                     // exception: past the end of the table
      Arr({10, 0, 0}),                                            // function 7 (or its exception)
      Arr({11, 0, 0, 0, 0x1234}),                                 // function 8 (or its exception)
      Arr({1, 0}),                                                // function 17
  };
  if (libmodbus) all.resize(11);
  return all;
}

class FastFramingPeers : public ::testing::TestWithParam<PeerKind>, public PeerFixture {
 protected:
  void TearDown() override { Stop(); }  // also after a failed assertion
  // Every request once, queued at once; the results in QID order.
  std::vector<TVariant> RunAll(int firstQid, std::chrono::milliseconds limit) {
    NewMaster(1, 0, 1, false, false);
    std::vector<TVariant> requests = Requests(!kind_.python);
    for (size_t i = 0; i < requests.size(); ++i) {
      requests[i][1] = TVariant(static_cast<int32_t>(firstQid + i));
      master_->AddTask(requests[i]);
    }
    EXPECT_TRUE(WaitResults(requests.size(), limit)) << ResultCount() << " of " << requests.size();
    std::vector<TVariant> byQid(requests.size());
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& r : results_) {
      const size_t i = static_cast<size_t>(r.value[1].ToInt32() - firstQid);
      if (i < byQid.size()) byQid[i] = r.value;
    }
    results_.clear();
    return byQid;
  }
};

TEST_P(FastFramingPeers, AnswersEndOnTheirLastByteAndMatchTheGapsOutcome) {
  std::vector<TVariant> gapped;
  {
    TPrivateSettings settings(false, 1);
    ASSERT_TRUE(settings.Written());
    Start(GetParam());
    ASSERT_FALSE(transport_->FastFraming());
    gapped = RunAll(100, 120s);
    Stop();
  }
  TPrivateSettings settings(true, 1);
  ASSERT_TRUE(settings.Written());
  Start(GetParam(), kLongByteGapMs);
  ASSERT_TRUE(transport_->FastFraming());
  const std::vector<TVariant> framed = RunAll(100, kResultsLimit);
  const std::vector<TVariant> requests = Requests(!GetParam().python);
  for (size_t i = 0; i < requests.size(); ++i) {
    ASSERT_TRUE(gapped[i].IsArray()) << i;
    // Every answer arrived (no slave left one unanswered), and the same with both framings.
    EXPECT_NE(gapped[i][5].ToInt32(), mbcNoAnswer) << "request " << i;
    EXPECT_NE(gapped[i][5].ToInt32(), mbcCheckSumError) << "request " << i;
    EXPECT_EQ(framed[i], gapped[i]) << "request " << i << ": " << framed[i].ToString() << " / "
                                    << gapped[i].ToString();
  }
  EXPECT_EQ(gapped[9][5].ToInt32(), mbcIDA);
}

INSTANTIATE_TEST_SUITE_P(Slaves, FastFramingPeers,
                         ::testing::Values(PeerKind{"libmodbus_rtu", false, false},
                                           PeerKind{"pymodbus_rtu", true, false},
                                           PeerKind{"pymodbus_ascii", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavrin
