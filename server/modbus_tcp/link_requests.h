// What the Modbus TCP frontend needs of the server: send one request on a link and hear its outcome.
// The frontend's own code (framing, connections, unit map) sees only this interface, so it does not
// depend on how the server runs its links and masters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kavrin::mbtcp {

// The outcome of one request on a link.
struct TLinkResult {
  enum TKind : uint8_t {
    Answer,      // the device answered: Pdu holds its function code and data
    Exception,   // the device answered with an exception: Code is its exception code
    NoAnswer,    // no answer, or only broken ones (checksum, frame), after every attempt
    LinkFailed,  // the link could not be opened, or was lost before the request went out
    Refused,     // the request cannot be carried (Code says why, as the master's result code)
  };
  TKind Kind = NoAnswer;
  int32_t Code = 0;
  std::vector<uint8_t> Pdu;
};

using TLinkDone = std::function<void(TLinkResult)>;

// A link as the server window and the frontend's log show it.
struct TLinkInfo {
  std::string Name;   // the unit line's link options
  std::string State;  // "closed", "opening", "open"
  int32_t LinkID = -1;
  int32_t MasterID = -1;
  uint32_t Outstanding = 0;
};

class ILinkRequests {
 public:
  virtual ~ILinkRequests() = default;
  // Sends pdu (function code and data) to the device at devAddr on link number link. done is called
  // exactly once, on any thread, possibly before Submit returns; it must not block.
  virtual void Submit(size_t link, uint8_t devAddr, std::vector<uint8_t> pdu, TLinkDone done) = 0;
  virtual std::vector<TLinkInfo> Links() = 0;
};

// The Modbus TCP answer PDU for a request PDU and its outcome: the device's answer or exception as it
// is; 0x0A when the link cannot be reached, 0x0B when the device gave no usable answer.
std::vector<uint8_t> AnswerPdu(const std::vector<uint8_t>& request, const TLinkResult& result);

}  // namespace kavrin::mbtcp
