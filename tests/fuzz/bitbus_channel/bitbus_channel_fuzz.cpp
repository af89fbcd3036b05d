// A fuzzed byte stream as the answers a BitBus channel receives (both link kinds, then decoded as every
// request type would be) and as the requests the BitBus simulator receives: no crash, no hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "server/bitbus/bb_channel.h"
#include "server/bitbus/bitbus_frames.h"
#include "tools/kavrin-bitbus-sim/model/bitbus_sim.h"

using namespace kavrin;

namespace {

// The stream ends in silence; every time-out marker (a byte 0xF7 after a 0xF7) is a gap in it.
class TStreamReceiver : public TBBReceiver {
 public:
  TStreamReceiver(const uint8_t* d, size_t n) : FData(d), FSize(n) {}
  int Reads = 0;
  bool Done() const { return FPos >= FSize; }

 protected:
  bool NextByte(uint32_t, uint8_t& b) override {
    if (++Reads > 1 << 20) std::abort();  // a receive that never ends
    if (FPos >= FSize) return false;
    if (FData[FPos] == 0xF7 && FPos + 1 < FSize && FData[FPos + 1] == 0xF7) {
      FPos += 2;
      return false;
    }
    b = FData[FPos++];
    return true;
  }
  bool SkipByte(uint32_t ms) override {
    uint8_t b;
    return NextByte(ms, b);
  }
  void ClearInput() override {}
  uint32_t HardBufWait() override { return 0; }
  void ReopenPort() override {}

 private:
  const uint8_t* FData;
  size_t FSize;
  size_t FPos = 0;
};

void Decode(const TBBReceiver& r, int start, int length) {
  std::span<const uint8_t> in(r.FIOBuf.data(), r.FIOBuf.size());
  int32_t i;
  double d;
  std::string s;
  TVariant v;
  const int32_t addrs[] = {0x10FF, 0x0812, 0x4501, 0x4201, 0xA2FF, 0xD5FF};
  for (int32_t a : addrs) {
    TBBExchange::GetReadInt(a, start, length, in, i);
    TBBExchange::GetReadFloat(a, start, length, in, d);
    TBBExchange::GetReadStr(a, start, length, in, s);
    TBBExchange::GetReadMem(a, start, length, in, v);
    TBBExchange::GetWriteInt(a, start, length, in, i);
    TBBExchange::GetWriteFloat(a, start, length, in, d);
    TBBExchange::GetRun(a, start, length, in);
    TBBExchange::GetExchange(static_cast<uint8_t>(a >> 8), a, start, length, in, v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t addr = data[0];
  {
    TStreamReceiver r(data + 1, size - 1);
    while (!r.Done()) {
      if (r.ReceiveRS232(500, 70)) {
        if (r.FIOLength < 0 || r.FIOLength > TBBReceiver::kIOBufSize) std::abort();
        Decode(r, 0, r.FIOLength);
      }
    }
  }
  {
    TStreamReceiver r(data + 1, size - 1);
    while (!r.Done()) {
      if (r.ReceiveAddressed(addr, 500, 70)) {
        if (r.FIOLength < 3 || r.FIOLength > 255) std::abort();
        Decode(r, 2, r.FIOLength - 3);
      }
    }
  }
  for (auto link : {bbsim::Link::RS232, bbsim::Link::RS485}) {
    bbsim::Options o;
    o.LinkType = link;
    o.Address = addr;
    bbsim::Simulator sim(o);
    double t = 0;
    // Cut the stream in chunks with time passing between them, so timeouts and delayed answers run too.
    size_t pos = 1;
    while (pos < size) {
      const size_t n = std::min<size_t>(size - pos, 1 + data[pos] % 16);
      sim.Receive(t, data + pos, n);
      pos += n;
      t += 0.01 * (data[pos - 1] % 7);
      sim.Poll(t);
    }
    sim.Poll(t + 10);
    if (sim.Outbox().size() > size)
      std::abort();  // at most one answer (or two for an initialisation) per frame
  }
  return 0;
}
