/*
 * Turns the outcome of a link request into the Modbus TCP answer PDU.
 */
#include "server/modbus_tcp/link_requests.h"

#include "server/modbus_tcp/mbap.h"

namespace kavrin::mbtcp {

// Every exception answer uses the request's function code, and an empty request gives 0x80. An
// empty Answer, or one longer than kMaxPduSize, does not fit an MBAP frame and becomes 0x0B.
// Refused becomes 0x04.
std::vector<uint8_t> AnswerPdu(const std::vector<uint8_t>& request, const TLinkResult& result) {
  const uint8_t function = request.empty() ? 0 : request[0];
  switch (result.Kind) {
    case TLinkResult::Answer:
      if (!result.Pdu.empty() && result.Pdu.size() <= kMaxPduSize) return result.Pdu;
      return ExceptionPdu(function, kExGatewayTargetFailed);
    case TLinkResult::Exception:
      return ExceptionPdu(function, static_cast<uint8_t>(result.Code));
    case TLinkResult::LinkFailed:
      return ExceptionPdu(function, kExGatewayPathUnavailable);
    case TLinkResult::NoAnswer:
      return ExceptionPdu(function, kExGatewayTargetFailed);
    case TLinkResult::Refused:
      break;
  }
  return ExceptionPdu(function, kExServerDeviceFailure);
}

}  // namespace kavrin::mbtcp
