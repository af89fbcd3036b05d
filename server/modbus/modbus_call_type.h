// The kinds of Modbus request (element 0 of a task property array): the contract between the server's
// Modbus master and every client that builds task arrays (the client components, kavrinctl). Plain C++
// without Qt or gRPC, so that the server's libraries and the Qt client both include it.
#pragma once

#include <cstdint>

namespace kavrin {

enum TModBusCallType : uint8_t {
  mbExchange = 0,
  mbGetDevName = 1,
  mbReadHoldRegs = 2,
  mbWriteHoldRegs = 3,
  mbReadInputRegs = 4,
  mbReadHoldCoils = 5,
  mbWriteHoldCoils = 6,
  mbReadInputCoils = 7,
  mbReadTimeArch = 8,
  mbReadIndexArch = 9,
  mbReadStatus = 10,
  mbDiagnostics = 11,
  mbReadTimeArch2 = 12,
  mbCustom = 13,
  mbGetDevInfo = 15,
  mbSetDevMode = 16
};

}  // namespace kavrin
