// The frontend's connection handling against a scripted set of links: transactions answered each with
// its own identifier, the order per unit, and the bad input that closes a connection while the others
// keep working.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "server/modbus_tcp/mbap.h"
#include "server/modbus_tcp/modbus_tcp_frontend.h"
#include "tests/support/wait.h"

namespace kavrin::mbtcp {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Links that keep every request until the test answers it.
class TScriptedLinks : public ILinkRequests {
 public:
  // One request as the frontend handed it over: the link index, the device address on that link,
  // the PDU, and the callback that takes the outcome.
  struct TRequest {
    size_t Link;
    uint8_t DevAddr;
    Bytes Pdu;
    TLinkDone Done;
  };
  // Submit only stores the request, so nothing is answered until the test calls Answer. The test
  // decides when each request completes and in what order. Every access to FRequests takes FLock.
  void Submit(size_t link, uint8_t devAddr, Bytes pdu, TLinkDone done) override {
    std::lock_guard<std::mutex> g(FLock);
    FRequests.push_back(TRequest{link, devAddr, std::move(pdu), std::move(done)});
  }
  // Returns an empty list; these tests never read link details through this class.
  std::vector<TLinkInfo> Links() override { return {}; }
  size_t Count() {
    std::lock_guard<std::mutex> g(FLock);
    return FRequests.size();
  }
  // Waits for the n-th request (0-based) and returns a copy without its callback.
  TRequest Get(size_t n) {
    EXPECT_TRUE(test::WaitUntil([&] { return Count() > n; })) << "request " << n << " never came";
    std::lock_guard<std::mutex> g(FLock);
    TRequest r = FRequests.at(n);
    r.Done = nullptr;
    return r;
  }
  // The callback is copied under FLock and called after the lock is released. If the callback
  // leads to another Submit on this thread, FLock is therefore not already held.
  void Answer(size_t n, TLinkResult result) {
    TLinkDone done;
    {
      std::lock_guard<std::mutex> g(FLock);
      done = FRequests.at(n).Done;
    }
    done(std::move(result));
  }

 private:
  std::mutex FLock;
  std::deque<TRequest> FRequests;
};

// A blocking loopback TCP client. FIn keeps received bytes between Frame calls, so the start of a
// later frame read along with an earlier one is not lost.
class TClient {
 public:
  explicit TClient(uint16_t port) {
    // A failed connect is only an EXPECT failure, so the test goes on and fails at its later
    // checks.
    FFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~TClient() { close(FFd); }
  void Send(const Bytes& b) {
    // MSG_NOSIGNAL makes a send on a connection the server has closed return an error instead of
    // raising SIGPIPE. The ASSERT leaves only this helper, not the test.
    ASSERT_EQ(send(FFd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  // Example: transaction 0x0101, unit 1 and a 5-byte PDU give a 12-byte frame, made of the 7-byte
  // header (whose length field is 6: the unit plus the PDU) and the PDU.
  void Request(uint16_t transaction, uint8_t unit, const Bytes& pdu) {
    Bytes frame;
    EncodeMbap(transaction, unit, pdu.data(), pdu.size(), frame);
    Send(frame);
  }
  // The next whole frame (header and PDU), or empty when the connection closed or nothing came in time.
  Bytes Frame(std::chrono::milliseconds limit = 10s) {
    // The deadline is fixed once, so several recv rounds share one limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      TMbapFrame f;
      // Buffered bytes are checked first, since an earlier recv may already hold a complete frame.
      if (DecodeMbap(FIn.data(), FIn.size(), f) == TMbapStatus::Frame) {
        Bytes out(FIn.begin(), FIn.begin() + static_cast<std::ptrdiff_t>(f.FrameSize));
        // Only this frame is removed; any bytes after it stay for the next call.
        FIn.erase(FIn.begin(), FIn.begin() + static_cast<std::ptrdiff_t>(f.FrameSize));
        return out;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // A timeout returns empty, the same as a closed connection. An empty result therefore never
      // equals an expected frame.
      if (left.count() <= 0) return {};
      pollfd p{FFd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      uint8_t buf[512];
      const ssize_t n = recv(FFd, buf, sizeof buf, 0);
      // recv returns 0 when the peer has closed, and a negative value on error.
      if (n <= 0) return {};
      FIn.insert(FIn.end(), buf, buf + n);
    }
  }
  // True once the server has closed the connection (within the limit).
  bool Closed(std::chrono::milliseconds limit = 10s) {
    // Readability followed by recv <= 0 means end of stream or an error. If data arrives instead,
    // the result is false, so this is only meaningful when no answer is expected.
    pollfd p{FFd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    uint8_t buf[512];
    return recv(FFd, buf, sizeof buf, 0) <= 0;
  }

 private:
  int FFd = -1;
  Bytes FIn;
};

// Expected bytes of a response: an answer carries the request's transaction and unit, so it is
// encoded the same way as the request.
Bytes Answer(uint16_t transaction, uint8_t unit, const Bytes& pdu) {
  Bytes frame;
  EncodeMbap(transaction, unit, pdu.data(), pdu.size(), frame);
  return frame;
}

class FrontendTest : public ::testing::Test {
 protected:
  // Address and Units are always overwritten. Port 0 lets the system pick a free port, and
  // BoundAddress reports it. Routes, as the tests check them: unit 1 goes to link 0 at address 11,
  // unit 2 to link 1 at 22, and unit 3 to link 0 at 33.
  void Start(TFrontendSettings s) {
    s.Address = "127.0.0.1:0";
    s.Units = {TUnitRoute{1, 0, 11, "link 0"}, TUnitRoute{2, 1, 22, "link 1"},
               TUnitRoute{3, 0, 33, "link 0"}};
    FFrontend = std::make_unique<TModbusTcpFrontend>(s, FLinks);
    std::string error;
    ASSERT_TRUE(FFrontend->Start(error)) << error;
    const std::string bound = FFrontend->BoundAddress();
    ASSERT_EQ(bound.rfind("127.0.0.1:", 0), 0u) << bound;
    FPort = static_cast<uint16_t>(std::stoi(bound.substr(bound.find(':') + 1)));
    ASSERT_NE(FPort, 0);
  }
  void TearDown() override {
    // Also stops a frontend whose Start failed after it was created.
    if (FFrontend) FFrontend->Stop();
  }
  // FLinks is declared first, so it is built before FFrontend (which receives it at construction)
  // and destroyed after it.
  TScriptedLinks FLinks;
  std::unique_ptr<TModbusTcpFrontend> FFrontend;
  uint16_t FPort = 0;
};

// Both transactions are outstanding at once and are answered in reverse order. Each response must
// carry its own transaction identifier.
TEST_F(FrontendTest, TransactionsOutstandingTogetherAreAnsweredEachWithItsOwnIdentifier) {
  Start({});
  TClient c(FPort);
  c.Request(0x0101, 1, {3, 0, 0, 0, 1});
  c.Request(0x0202, 2, {4, 0, 5, 0, 1});
  const auto first = FLinks.Get(0);
  const auto second = FLinks.Get(1);
  EXPECT_EQ(first.Link, 0u);
  EXPECT_EQ(first.DevAddr, 11);
  EXPECT_EQ(first.Pdu, (Bytes{3, 0, 0, 0, 1}));
  EXPECT_EQ(second.Link, 1u);
  EXPECT_EQ(second.DevAddr, 22);
  // The second unit answers first.
  FLinks.Answer(1, {TLinkResult::Answer, 0, {4, 2, 0xAB, 0xCD}});
  EXPECT_EQ(c.Frame(), Answer(0x0202, 2, {4, 2, 0xAB, 0xCD}));
  // An Exception outcome turns into the request's function code with the high bit set (3 becomes
  // 0x83), followed by the device's code, 2.
  FLinks.Answer(0, {TLinkResult::Exception, 2, {}});
  EXPECT_EQ(c.Frame(), Answer(0x0101, 1, {0x83, 2}));
}

// The write and the read both target unit 1, so the read is not submitted until the write
// completes. Unit 3 shares link 0 but goes out meanwhile, so it is request 1 and the read becomes
// request 2.
TEST_F(FrontendTest, RequestsOfOneConnectionToOneUnitKeepTheirOrder) {
  Start({});
  TClient c(FPort);
  c.Request(1, 1, {6, 0, 1, 0, 7});  // a write, then a read of the same register
  c.Request(2, 1, {3, 0, 1, 0, 1});
  c.Request(3, 3, {3, 0, 9, 0, 1});  // another unit on the same link is not held back
  const auto write = FLinks.Get(0);
  const auto other = FLinks.Get(1);
  EXPECT_EQ(write.Pdu, (Bytes{6, 0, 1, 0, 7}));
  EXPECT_EQ(other.DevAddr, 33);
  // The read waits for the write's outcome.
  EXPECT_FALSE(test::WaitUntil([&] { return FLinks.Count() > 2; }, 300ms));
  FLinks.Answer(0, {TLinkResult::Answer, 0, {6, 0, 1, 0, 7}});
  EXPECT_EQ(c.Frame(), Answer(1, 1, {6, 0, 1, 0, 7}));
  EXPECT_EQ(FLinks.Get(2).Pdu, (Bytes{3, 0, 1, 0, 1}));
  // NoAnswer is answered with exception code 0x0B, and LinkFailed with 0x0A.
  FLinks.Answer(2, {TLinkResult::NoAnswer, 1, {}});
  EXPECT_EQ(c.Frame(), Answer(2, 1, {0x83, 0x0B}));
  // Unit 3 is answered last, which shows that responses for different units are not held in
  // request order.
  FLinks.Answer(1, {TLinkResult::LinkFailed, 18, {}});
  EXPECT_EQ(c.Frame(), Answer(3, 3, {0x83, 0x0A}));
}

// Unit 9 has no route. It is answered at once with 0x0A, and no link request is made.
TEST_F(FrontendTest, UnmappedUnitIsAnsweredWithPathUnavailable) {
  Start({});
  TClient c(FPort);
  c.Request(77, 9, {3, 0, 0, 0, 1});
  EXPECT_EQ(c.Frame(), Answer(77, 9, {0x83, 0x0A}));
  EXPECT_EQ(FLinks.Count(), 0u);
}

// Each bad header closes only its own connection. The good connection stays open across all cases,
// and its request index equals its transaction number, because it is the only client that submits.
TEST_F(FrontendTest, BadHeadersCloseTheirConnectionOnly) {
  Start({});
  TClient good(FPort);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"protocol identifier 1", {0, 1, 0, 1, 0, 6, 1, 3, 0, 0, 0, 1}},
      {"length 1", {0, 1, 0, 0, 0, 1, 1}},
      {"length beyond 254", {0, 1, 0, 0, 1, 0, 1, 3}},
      {"text", {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}},
  };
  size_t asked = 0;
  for (const Case& bad : cases) {
    // Each case uses a fresh connection, since the connection is expected to close.
    TClient c(FPort);
    c.Send(bad.bytes);
    EXPECT_TRUE(c.Closed()) << bad.name;
    good.Request(static_cast<uint16_t>(asked), 2, {4, 0, 0, 0, 1});
    FLinks.Get(asked);
    FLinks.Answer(asked, {TLinkResult::Answer, 0, {4, 2, 0, 1}});
    EXPECT_EQ(good.Frame(), Answer(static_cast<uint16_t>(asked), 2, {4, 2, 0, 1})) << bad.name;
    ++asked;
  }
}

// The partial client's header announces a length of 6 but sends only the unit and the function, so
// the 200 ms frame timeout applies. The silent client sends nothing and meets the 400 ms idle
// timeout. At least 350 ms must pass before the silent client is closed.
TEST_F(FrontendTest, AFrameThatNeverCompletesAndASilentClientAreClosed) {
  TFrontendSettings s;
  s.FrameTimeoutMs = 200;
  s.IdleTimeoutMs = 400;
  Start(s);
  TClient partial(FPort);
  partial.Send({0, 1, 0, 0, 0, 6, 1, 3});  // four bytes of the PDU never come
  TClient silent(FPort);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(partial.Closed());
  EXPECT_TRUE(silent.Closed());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 350ms);
}

// An outstanding request keeps the connection open beyond the 200 ms idle limit. Once the answer
// goes out, the idle timer closes the connection.
TEST_F(FrontendTest, AConnectionWaitingForItsDeviceIsNotIdle) {
  TFrontendSettings s;
  s.IdleTimeoutMs = 200;
  Start(s);
  TClient c(FPort);
  c.Request(5, 1, {3, 0, 0, 0, 1});
  FLinks.Get(0);
  EXPECT_FALSE(c.Closed(600ms));
  FLinks.Answer(0, {TLinkResult::Answer, 0, {3, 2, 0, 9}});
  EXPECT_EQ(c.Frame(), Answer(5, 1, {3, 2, 0, 9}));
  EXPECT_TRUE(c.Closed());  // idle again
}

TEST_F(FrontendTest, ConnectionsBeyondTheLimitAreRefusedAndTheOthersKeepWorking) {
  TFrontendSettings s;
  s.MaxConnections = 2;
  Start(s);
  TClient a(FPort);
  TClient b(FPort);
  // Both connections are counted before the third one connects, so the third is always the refused
  // one.
  ASSERT_TRUE(test::WaitUntil([&] { return FFrontend->Connections().size() == 2; }));
  TClient refused(FPort);
  EXPECT_TRUE(refused.Closed());
  b.Request(9, 9, {3, 0, 0, 0, 1});
  EXPECT_EQ(b.Frame(), Answer(9, 9, {0x83, 0x0A}));
  // The list is published after the answer has gone out.
  EXPECT_TRUE(test::WaitUntil([&] {
    const auto list = FFrontend->Connections();
    // Only b's request is counted, and the list keeps a before b.
    return list.size() == 2 && list[0].Requests == 0 && list[1].Requests == 1;
  }));
}

// With at most 2 pending requests per connection, the frontend reads transactions 0 (unit 1) and 1
// (unit 2), then stops reading. Transaction 2 (unit 1) is read only after a response has gone out.
TEST_F(FrontendTest, AClientThatPilesUpRequestsIsReadNoFurtherUntilAnswersGoOut) {
  TFrontendSettings s;
  s.MaxPendingPerConnection = 2;
  Start(s);
  TClient c(FPort);
  for (uint16_t t = 0; t < 4; ++t) c.Request(t, static_cast<uint8_t>(t % 2 == 0 ? 1 : 2), {3, 0, 0, 0, 1});
  FLinks.Get(1);
  EXPECT_FALSE(test::WaitUntil([&] { return FLinks.Count() > 2; }, 300ms));
  FLinks.Answer(0, {TLinkResult::Answer, 0, {3, 2, 0, 0}});
  EXPECT_EQ(c.Frame(), Answer(0, 1, {3, 2, 0, 0}));
  FLinks.Get(2);  // the third request is read now
  // Answering requests 1 and 2 brings the pending count below the limit, so transaction 3 is read.
  // Responses come back in the order 1, 2, 3, and each one's last byte equals its transaction
  // number.
  FLinks.Answer(1, {TLinkResult::Answer, 0, {3, 2, 0, 1}});
  FLinks.Answer(2, {TLinkResult::Answer, 0, {3, 2, 0, 2}});
  FLinks.Get(3);
  FLinks.Answer(3, {TLinkResult::Answer, 0, {3, 2, 0, 3}});
  for (uint16_t t = 1; t < 4; ++t)
    EXPECT_EQ(c.Frame(),
              Answer(t, static_cast<uint8_t>(t % 2 == 0 ? 1 : 2), {3, 2, 0, static_cast<uint8_t>(t)}));
}

// The request is still outstanding when its client disconnects.
TEST_F(FrontendTest, AnAnswerForAClosedConnectionGoesNowhere) {
  Start({});
  {
    TClient c(FPort);
    c.Request(1, 1, {3, 0, 0, 0, 1});
    FLinks.Get(0);
  }
  // Waiting until the frontend has dropped the connection ensures the answer arrives after it is
  // gone. The next client must still be served.
  ASSERT_TRUE(test::WaitUntil([&] { return FFrontend->Connections().empty(); }));
  FLinks.Answer(0, {TLinkResult::Answer, 0, {3, 2, 0, 0}});
  TClient next(FPort);
  next.Request(2, 9, {3, 0, 0, 0, 1});
  EXPECT_EQ(next.Frame(), Answer(2, 9, {0x83, 0x0A}));
}

}  // namespace
}  // namespace kavrin::mbtcp
