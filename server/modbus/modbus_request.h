// Requests of the Modbus master: reading a task property array and building the exchange result array.
#pragma once

#include <cstdint>

#include "platform/variant.h"
#include "server/modbus/modbus_types.h"

namespace kavrin {

// Fills the request fields from a task property array [call type, QID, ...]. AdjustToWord and
// OptimalUseFunction must already hold the master's values (they steer the sizing). Any missing element,
// failed conversion or unusable type or size sets WrongType instead of raising. QID is read first, so a
// refused request still carries the client's QID when it can be read.
void AssignRequest(TModbusTaskData& task, int32_t& qid, const TVariant& props);

// The exchange result array [call type, QID, device address, function, value, code] with its element
// types: bytes for the call type, address and function; a 32-bit QID; the code as a 32-bit integer, or as
// a byte for mbcWrongType and mbcNoTransport.
TVariant MakeExchangeResult(uint8_t callType, int32_t qid, uint8_t devAddr, uint8_t funNum,
                            const TVariant& value, int32_t code);

}  // namespace kavrin
