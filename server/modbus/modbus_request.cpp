// Reading task property arrays and sizing the request.
#include "server/modbus/modbus_request.h"

#include <exception>

#include "platform/datetime.h"
#include "server/modbus/modbus_codec.h"

namespace kavrin {
namespace {

// Reads the element as a 64-bit integer and keeps only its low 32 bits, so a period or address
// above INT32_MAX still fits the unsigned field without failing the conversion.
uint32_t Int64Field(const TVariant& props, int i) {
  return static_cast<uint32_t>(props[i].ToInt64());
}
// No range check: the low 8 bits of the 32-bit value are kept, so 300 becomes 44.
uint8_t ByteField(const TVariant& props, int i) {
  return static_cast<uint8_t>(props[i].ToInt32());
}
uint16_t WordField(const TVariant& props, int i) {
  return static_cast<uint16_t>(props[i].ToInt32());
}

// Register reads and writes: refused for a size below 1, more than 255 data bytes, or (a plainly broken
// request the device could only misread) no values at all.
bool RegisterSizing(TModbusTaskData& t) {
  // The product is taken in 64 bits so that a huge size times count cannot wrap around in 32 bits
  // and slip under the 255-byte limit; DataReminder is the byte count's parity, e.g. three 1-byte
  // values give 3 bytes and a reminder of 1.
  const int64_t bytes = static_cast<int64_t>(t.DataSize) * t.DataCount;
  if (t.DataSize < 1 || t.DataCount < 1 || bytes > 255) return false;
  t.DataReminder = static_cast<int32_t>(bytes % 2);
  return true;
}

// Sizes a coil request in whole bytes, rounding up: 10 coils give 10/8 = 1 plus a reminder of 1,
// so 2 bytes; 16 coils give exactly 2 bytes with no reminder.
bool CoilSizing(TModbusTaskData& t) {
  if (t.DataCount < 1) return false;
  t.DataReminder = t.DataCount % 8 != 0 ? 1 : 0;
  t.DataSize = t.DataCount / 8 + t.DataReminder;
  return t.DataSize >= 1;
}

// For archives DataCount is the number of records requested, and DataSize is the size of one
// record as its type description gives it, which must be 1 to 255 bytes.
bool ArchiveSizing(TModbusTaskData& t) {
  t.DataCount = t.ArchCount;
  t.DataReminder = 0;
  t.DataSize = TypeDescriptionSize(t.DataType, t.AdjustToWord);
  return t.DataSize >= 1 && t.DataSize <= 255;
}

// Expects p numbered from 0, since every index is an absolute constant. Fields a kind does not
// read keep their values. One-shot kinds force Period to 0. False marks the request as unusable.
bool Assign(TModbusTaskData& t, const TVariant& p) {
  switch (t.CallType) {
    case mbExchange:
      t.DevAddr = ByteField(p, kTaskPropExchangeDevAddr);
      t.FunNum = ByteField(p, kTaskPropExchangeFunNum);
      t.Period = Int64Field(p, kTaskPropExchangePeriod);
      t.Value = p[kTaskPropExchangeData];
      return true;
    case mbGetDevName:
      t.FunNum = kMbFcReportDeviceName;
      t.Period = 0;
      return true;
    case mbReadHoldRegs:
    case mbReadInputRegs:
      t.FunNum = t.CallType == mbReadHoldRegs ? kMbFcReadHoldingRegisters : kMbFcReadInputRegisters;
      t.Period = Int64Field(p, kTaskPropPeriod);
      t.RegAddr = Int64Field(p, kTaskPropRegAddr);
      t.DataType = p[kTaskPropRegDataType];
      t.DataCount = p[kTaskPropRegDataCount].ToInt32();
      t.DataSize = TypeDescriptionSize(t.DataType, t.AdjustToWord);
      return RegisterSizing(t);
    case mbWriteHoldRegs:
      t.Period = Int64Field(p, kTaskPropPeriod);
      t.RegAddr = Int64Field(p, kTaskPropRegAddr);
      t.Value = p[kTaskPropWriteValue];
      t.DataCount = 1;
      t.DataSize = RegisterWriteSize(t.Value, t.AdjustToWord);
      // The single-register function is used only when the value takes exactly 2 bytes and
      // OptimalUseFunction is set; a 4-byte value always goes by write-multiple.
      t.FunNum = t.DataSize * t.DataCount == 2 && t.OptimalUseFunction ? kMbFcWriteSingleRegister
                                                                       : kMbFcWriteMultipleRegisters;
      return RegisterSizing(t);
    case mbReadHoldCoils:
    case mbReadInputCoils:
      t.FunNum = t.CallType == mbReadHoldCoils ? kMbFcReadCoils : kMbFcReadDiscreteInputs;
      t.Period = Int64Field(p, kTaskPropPeriod);
      t.RegAddr = Int64Field(p, kTaskPropRegAddr);
      t.DataCount = p[kTaskPropCoilDataCount].ToInt32();
      // DataSize + DataReminder > 255: 2033 to 2039 coils are refused while 2032 and 2040 pass.
      return CoilSizing(t) && t.DataSize + t.DataReminder <= 255;
    case mbWriteHoldCoils:
      t.Period = Int64Field(p, kTaskPropPeriod);
      t.RegAddr = Int64Field(p, kTaskPropRegAddr);
      t.Value = p[kTaskPropWriteValue];
      t.DataCount = CoilWriteCount(t.Value);
      // Likewise, a single coil goes by the single-coil function only with OptimalUseFunction set;
      // any other count uses write-multiple.
      t.FunNum = t.DataCount == 1 && t.OptimalUseFunction ? kMbFcWriteSingleCoil : kMbFcWriteMultipleCoils;
      return CoilSizing(t) && t.DataSize <= 255;
    case mbReadTimeArch:
      t.FunNum = kMbFcReadArchive;
      t.Period = 0;
      t.ArchNum = WordField(p, kTaskPropArchNum);
      t.ArchCount = WordField(p, kTaskPropArchCount);
      t.ArchYear = ByteField(p, kTaskPropArchYear);
      t.ArchMonth = ByteField(p, kTaskPropArchMonth);
      t.ArchDay = ByteField(p, kTaskPropArchDay);
      t.ArchHour = ByteField(p, kTaskPropArchHour);
      t.ArchMin = ByteField(p, kTaskPropArchMin);
      t.ArchSek = ByteField(p, kTaskPropArchSek);
      t.DataType = p[kTaskPropTimeArchDataType];
      return ArchiveSizing(t);
    case mbReadIndexArch:
      t.FunNum = kMbFcReadArchive;
      t.Period = 0;
      t.ArchNum = WordField(p, kTaskPropArchNum);
      t.ArchCount = WordField(p, kTaskPropArchCount);
      t.ArchIndex = WordField(p, kTaskPropArchIndex);
      t.DataType = p[kTaskPropIndexArchDataType];
      return ArchiveSizing(t);
    case mbReadStatus:
      t.FunNum = kMbFcReadExceptionStatus;
      t.Period = Int64Field(p, kTaskPropPeriod);
      return true;
    case mbDiagnostics:
      t.FunNum = kMbFcDiagnostics;
      t.Period = Int64Field(p, kTaskPropPeriod);
      t.DiagSubFunc = WordField(p, kTaskPropDiagSubFunc);
      t.DiagData = WordField(p, kTaskPropDiagData);
      return true;
    case mbReadTimeArch2: {
      t.FunNum = kMbFcReadArchive;
      t.Period = 0;
      t.ArchNum = WordField(p, kTaskPropArchNum);
      t.ArchCount = WordField(p, kTaskPropArchCount);
      t.ArchTime = p[kTaskPropArchTime].ToDouble();
      // The time is given as a date-time number; its civil fields fill the archive's time stamp,
      // with the year reduced by TwoDigitYear.
      const TCivilTime c = DecodeDateTime(t.ArchTime);
      t.ArchYear = static_cast<uint8_t>(TwoDigitYear(c.year));
      t.ArchMonth = static_cast<uint8_t>(c.month);
      t.ArchDay = static_cast<uint8_t>(c.day);
      t.ArchHour = static_cast<uint8_t>(c.hour);
      t.ArchMin = static_cast<uint8_t>(c.minute);
      t.ArchSek = static_cast<uint8_t>(c.second);
      t.DataType = p[kTaskPropTimeArch2DataType];
      t.ArchType = ByteField(p, kTaskPropArchType);
      t.ArchTimeFieldIndex = p[kTaskPropArchTimeFieldIndex].ToInt32();
      return ArchiveSizing(t);
    }
    case mbGetDevInfo:
      t.FunNum = kMbFcDeviceInfo;
      t.Period = 0;
      return true;
    case mbSetDevMode:
      t.FunNum = kMbFcDeviceMode;
      t.Period = Int64Field(p, kTaskPropPeriod);
      t.DeviceModeCommand = ByteField(p, kTaskPropDeviceModeCommand);
      t.Value = p[kTaskPropDeviceModeValue];
      return true;
    default:  // mbCustom and unknown kinds
      return false;
  }
}

}  // namespace

void AssignRequest(TModbusTaskData& task, int32_t& qid, const TVariant& props) {
  task.WrongType = false;
  try {
    // Only the low 8 bits select the kind. The raw value is checked separately below, so that, for
    // example, 0x103 is refused instead of being read as kind 3.
    task.CallType =
        static_cast<TModBusCallType>(props[props.LowBound() + kTaskPropCallType].ToInt32() & 0xFF);
    const int32_t rawType = props[props.LowBound() + kTaskPropCallType].ToInt32();
    // The QID is read before Assign, so a request refused later still reports under its own
    // identifier.
    qid = props[props.LowBound() + kTaskPropQID].ToInt32();
    // Elements are numbered from the low bound, which the clients always give as 0.
    TVariant p = props;
    // Assign indexes by absolute constants, so an array with another low bound is copied into one
    // starting at 0.
    if (props.LowBound() != 0) p = TVariant::Array(props.Items(), 0);
    if (rawType < 0 || rawType > 0xFF || !Assign(task, p)) task.WrongType = true;
  } catch (const std::exception&) {
    // Any failed conversion, e.g. a string where a number is expected, marks the request WrongType
    // instead of letting the exception escape, and the master then refuses it with mbcWrongType.
    task.WrongType = true;
  }
}

TVariant MakeExchangeResult(uint8_t callType, int32_t qid, uint8_t devAddr, uint8_t funNum,
                            const TVariant& value, int32_t code) {
  // mbcWrongType and mbcNoTransport are sent as a byte variant and every other code as a 32-bit
  // integer, so clients see those two codes with a different variant type.
  const TVariant codeValue = code == mbcWrongType || code == mbcNoTransport
                                 ? TVariant(static_cast<uint8_t>(code))
                                 : TVariant(static_cast<int32_t>(code));
  // The order is call type, QID, device address, function, value, code; the in-place wait in the
  // master overwrites elements 4 and 5 when the transport is gone.
  return TVariant::Array(
      {TVariant(callType), TVariant(qid), TVariant(devAddr), TVariant(funNum), value, codeValue});
}

}  // namespace kavrin
