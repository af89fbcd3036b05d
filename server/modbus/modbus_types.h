// Modbus enumerations, result and data type codes, and the request fields the frame codec works on.
#pragma once

#include <cstdint>

#include "platform/variant.h"
#include "server/modbus/modbus_call_type.h"

namespace kavrin {

// Modbus function codes, the second byte of every frame. 65, 70 and 71 are the gauge's own functions.
inline constexpr uint8_t kMbFcReadCoils = 1;
inline constexpr uint8_t kMbFcReadDiscreteInputs = 2;
inline constexpr uint8_t kMbFcReadHoldingRegisters = 3;
inline constexpr uint8_t kMbFcReadInputRegisters = 4;
inline constexpr uint8_t kMbFcWriteSingleCoil = 5;
inline constexpr uint8_t kMbFcWriteSingleRegister = 6;
inline constexpr uint8_t kMbFcReadExceptionStatus = 7;
inline constexpr uint8_t kMbFcDiagnostics = 8;
inline constexpr uint8_t kMbFcWriteMultipleCoils = 15;
inline constexpr uint8_t kMbFcWriteMultipleRegisters = 16;
inline constexpr uint8_t kMbFcReportDeviceName = 17;
inline constexpr uint8_t kMbFcReadArchive = 65;
inline constexpr uint8_t kMbFcDeviceInfo = 70;
inline constexpr uint8_t kMbFcDeviceMode = 71;
// Set in the function byte of an exception answer.
inline constexpr uint8_t kMbFcExceptionFlag = 0x80;

// Positions in the master property array, counted from its lower bound.
inline constexpr int kMasterPropDevAddr = 1;
inline constexpr int kMasterPropMode = 2;
inline constexpr int kMasterPropParity = 3;
inline constexpr int kMasterPropRetries = 4;
inline constexpr int kMasterPropAdjustToWord = 5;
inline constexpr int kMasterPropOptimalUseFunction = 6;

// Positions in a task property array that every call type shares; the rest depend on the call type.
inline constexpr int kTaskPropCallType = 0;
inline constexpr int kTaskPropQID = 1;
inline constexpr int kTaskPropPeriod = 2;  // all but mbExchange and the one-shot calls

// Positions that depend on the call type.
// mbExchange: a request of the client's own making.
inline constexpr int kTaskPropExchangeDevAddr = 2;
inline constexpr int kTaskPropExchangeFunNum = 3;
inline constexpr int kTaskPropExchangePeriod = 4;
inline constexpr int kTaskPropExchangeData = 5;
// Register and coil reads and writes (after the period).
inline constexpr int kTaskPropRegAddr = 3;        // first register or coil
inline constexpr int kTaskPropRegDataType = 4;    // register reads
inline constexpr int kTaskPropRegDataCount = 5;   // register reads
inline constexpr int kTaskPropCoilDataCount = 4;  // coil reads
inline constexpr int kTaskPropWriteValue = 4;     // register and coil writes
// mbDiagnostics.
inline constexpr int kTaskPropDiagSubFunc = 3;
inline constexpr int kTaskPropDiagData = 4;
// mbSetDevMode.
inline constexpr int kTaskPropDeviceModeCommand = 3;
inline constexpr int kTaskPropDeviceModeValue = 4;
// Archive reads: the archive and the number of records, then what selects the first record.
inline constexpr int kTaskPropArchNum = 2;
inline constexpr int kTaskPropArchCount = 3;
// mbReadTimeArch: the time as two-digit year, month, day, hour, minute and second, then the data type.
inline constexpr int kTaskPropArchYear = 4;
inline constexpr int kTaskPropArchMonth = 5;
inline constexpr int kTaskPropArchDay = 6;
inline constexpr int kTaskPropArchHour = 7;
inline constexpr int kTaskPropArchMin = 8;
inline constexpr int kTaskPropArchSek = 9;
inline constexpr int kTaskPropTimeArchDataType = 10;
// mbReadIndexArch.
inline constexpr int kTaskPropArchIndex = 4;
inline constexpr int kTaskPropIndexArchDataType = 5;
// mbReadTimeArch2.
inline constexpr int kTaskPropArchTime = 4;
inline constexpr int kTaskPropTimeArch2DataType = 5;
inline constexpr int kTaskPropArchType = 6;
inline constexpr int kTaskPropArchTimeFieldIndex = 7;

enum TModbusMode : uint8_t { mmRTU = 0, mmASCII = 1 };

// Parity of the master property array (its order differs from the legacy object's MBParity).
enum TModbusParity : uint8_t { mpNone = 0, mpOdd = 1, mpEven = 2 };

// Result of one exchange (element 5 of the exchange result array).
enum MBResult : int32_t {
  mbcOK = 0,
  mbcNoAnswer = 1,
  mbcCheckSumError = 2,
  mbcERC = 3,
  mbcIFN = 4,
  mbcIDV = 5,
  mbcSDF = 6,
  mbcACK = 7,
  mbcSDB = 8,
  mbcNACK = 9,
  mbcMPE = 10,
  mbcIDA = 11,
  mbcWrongAddr = 12,
  mbcWrongFunNumber = 13,
  mbcUnknownError = 14,
  mbcWrongType = 15,
  mbcNotEnoughData = 16,
  mbcWrongFloat = 17,
  mbcNoTransport = 18,
  mbcArchDateInvalid = 19
};

// Data type codes; each equals the variant type of the value it produces.
enum MBDataType : int32_t {
  dtSignedWord = 2,
  dtSignedDoubleWord = 3,
  dtSingle = 4,
  dtSignedByte = 16,
  dtUnsignedByte = 17,
  dtUnsignedWord = 18,
  dtUnsignedDoubleWord = 19,
  dtOneByte = 20,
  dtThreeByte = 21
};

// The fields of one Modbus request that the codec reads; TModbusTask adds the queueing fields.
struct TModbusTaskData {
  TModBusCallType CallType = mbExchange;
  uint8_t DevAddr = 0;
  TModbusMode Mode = mmRTU;
  TModbusParity Parity = mpNone;
  bool AdjustToWord = false;
  bool OptimalUseFunction = false;
  uint8_t FunNum = 0;
  uint32_t RegAddr = 0;
  uint32_t Period = 0;
  int32_t DataCount = 0;
  int32_t DataSize = 0;
  int32_t DataReminder = 0;
  TVariant Value;
  TVariant DataType;
  int32_t Retries = 0;
  uint32_t NextRunTime = 0;
  bool WrongType = false;
  uint16_t ArchNum = 0;
  uint16_t ArchCount = 0;
  uint16_t ArchIndex = 0;
  uint8_t ArchYear = 0;
  uint8_t ArchMonth = 0;
  uint8_t ArchDay = 0;
  uint8_t ArchHour = 0;
  uint8_t ArchMin = 0;
  uint8_t ArchSek = 0;
  uint8_t ArchType = 0;
  double ArchTime = 0;
  int32_t ArchTimeFieldIndex = -1;
  uint16_t DiagSubFunc = 0;
  uint16_t DiagData = 0;
  uint8_t DeviceModeCommand = 0;
};

}  // namespace kavrin
