// Arbitrary byte streams as a Modbus TCP client could send them: the decoder walks the stream frame by
// frame as the frontend does and must never read outside it, report a frame that does not fit, or accept
// a header the frontend would have to refuse. Each frame is answered and the answer must decode back.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/modbus_tcp/link_requests.h"
#include "server/modbus_tcp/mbap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrin::mbtcp;
  // Copied so that a read past the end is a read past a heap block of exactly this size.
  const std::vector<uint8_t> stream(data, data + size);
  size_t start = 0;
  while (start <= stream.size()) {
    TMbapFrame f;
    const TMbapStatus st = DecodeMbap(stream.data() + start, stream.size() - start, f);
    if (st != TMbapStatus::Frame) {
      if (st != TMbapStatus::NeedMore && stream.size() - start < kMbapHeaderSize) __builtin_trap();
      break;
    }
    if (f.FrameSize > stream.size() - start || f.PduSize < 1 || f.PduSize > kMaxPduSize) __builtin_trap();
    if (f.Pdu != stream.data() + start + kMbapHeaderSize || f.FrameSize != kMbapHeaderSize + f.PduSize)
      __builtin_trap();
    const std::vector<uint8_t> request(f.Pdu, f.Pdu + f.PduSize);
    // The answer to it for an outcome chosen by the bytes themselves.
    TLinkResult r;
    r.Kind = static_cast<TLinkResult::TKind>(request[0] % 5);
    r.Code = request.size() > 1 ? request[1] : 0;
    r.Pdu = request;
    const std::vector<uint8_t> answer = AnswerPdu(request, r);
    std::vector<uint8_t> frame;
    EncodeMbap(f.Transaction, f.Unit, answer.data(), answer.size(), frame);
    TMbapFrame back;
    if (DecodeMbap(frame.data(), frame.size(), back) != TMbapStatus::Frame ||
        back.Transaction != f.Transaction || back.Unit != f.Unit || back.FrameSize != frame.size())
      __builtin_trap();
    start += f.FrameSize;
  }
  return 0;
}
