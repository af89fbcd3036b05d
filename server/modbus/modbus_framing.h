// Where a Modbus answer ends: the length follows from the function code, the byte count or the
// exception flag, and the CRC (RTU) or the LRC and CR LF (ASCII) confirm it. Serial links with fast
// framing on end the receive on the last byte of such an answer instead of waiting out the byte gap.
#pragma once

#include <cstdint>

#include "server/core/base_transport.h"

namespace kavrin {

// Whole length in bytes (address to CRC) of the RTU answer whose first size bytes are given, to a
// request of requestSize bytes (CRC included) with function requestFunction. 0 while more bytes are
// needed to tell; -1 when the function gives no length (such answers end at the byte gap).
int RtuAnswerLength(uint8_t requestFunction, int requestSize, const uint8_t* answer, int size);

// True when answer[0..size) is exactly one RTU answer of the announced length with a right CRC.
bool RtuAnswerComplete(const TBaseTransportTask& task, const uint8_t* answer, int size);

// True when answer[0..size) is exactly one ASCII answer: ":" first, CR LF last, the LRC right, and the
// length the function announces (when it announces one).
bool AsciiAnswerComplete(const TBaseTransportTask& task, const uint8_t* answer, int size);

}  // namespace kavrin
