// Request frames and answer decoding of the Modbus master.
#include "server/modbus/modbus_codec.h"

#include <bit>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "platform/datetime.h"

namespace kavrin {
namespace {

// Accepts only the seven data type codes the codec can size and decode; ScalarSize rejects any
// other code.
bool IsServedType(int32_t code) {
  switch (code) {
    case dtSignedWord:
    case dtSignedDoubleWord:
    case dtSingle:
    case dtSignedByte:
    case dtUnsignedByte:
    case dtUnsignedWord:
    case dtUnsignedDoubleWord:
      return true;
    default:
      return false;
  }
}

// Gives the wire size in bytes of a data type code. Byte types take a whole register (2) when
// adjustToWord is set. An unknown code gives -1, which callers treat as unusable.
int CodeSize(int32_t code, bool adjustToWord) {
  switch (code) {
    case dtSignedWord:
    case dtUnsignedWord:
      return 2;
    case dtSignedDoubleWord:
    case dtSingle:
    case dtUnsignedDoubleWord:
      return 4;
    case dtSignedByte:
    case dtUnsignedByte:
      return adjustToWord ? 2 : 1;
    default:
      return -1;
  }
}

// Lists the integer variant types. A coil write accepts these alongside booleans, one coil per
// element.
bool IsIntegerVarType(TVarType t) {
  switch (t) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
      return true;
    default:
      return false;
  }
}

// Sizes one non-array element. With byVarType, the variant's own type is used as the type code and
// must survive the mask unchanged. Under kCoilMask, any boolean or integer counts as one coil.
// Otherwise the content is read as an int32 type code; a failed conversion, a negative value, bits
// outside the mask or an unserved code all give -1.
int ScalarSize(const TVariant& v, bool adjustToWord, bool byVarType, uint32_t mask) {
  if (v.IsArray()) return -1;
  if (byVarType) {
    const TVarType vt = v.Type();
    if (mask == kCoilMask) return vt == varBoolean || IsIntegerVarType(vt) ? 1 : -1;
    const uint32_t k = vt & mask;
    if (k != vt) return -1;
    return CodeSize(static_cast<int32_t>(k), adjustToWord);
  }
  int32_t k;
  try {
    k = v.ToInt32();
  } catch (const std::exception&) {
    return -1;
  }
  if (k < 0 || (static_cast<uint32_t>(k) & mask) != static_cast<uint32_t>(k) || !IsServedType(k)) return -1;
  return CodeSize(k, adjustToWord);
}

// Writes big-endian, high byte first, and uses only the low 16 bits of v. In ASCII mode each byte
// becomes two hexadecimal characters through PutByte.
void Put16(uint8_t* buf, bool ascii, uint32_t v, int& pos) {
  PutByte(buf, ascii, static_cast<uint8_t>(v >> 8), pos);
  PutByte(buf, ascii, static_cast<uint8_t>(v), pos);
}

// Writes the high word first, so 0x12345678 goes out as 12 34 56 78.
void Put32(uint8_t* buf, bool ascii, uint32_t v, int& pos) {
  Put16(buf, ascii, v >> 16, pos);
  Put16(buf, ascii, v & 0xFFFF, pos);
}

// Reads big-endian; the caller must make sure that two bytes (four for Get32) are present.
uint32_t Get16(const uint8_t* b) {
  return static_cast<uint32_t>(b[0]) << 8 | b[1];
}
uint32_t Get32(const uint8_t* b) {
  return Get16(b) << 16 | Get16(b + 2);
}

// Device names are single-byte text: byte value = character code (U+0000..U+00FF), stored as UTF-8.
std::string Latin1ToUtf8(const uint8_t* bytes, int count) {
  std::string s;
  // Each input byte yields at most two UTF-8 bytes.
  s.reserve(static_cast<size_t>(count) * 2);
  for (int i = 0; i < count; ++i) {
    const uint8_t c = bytes[i];
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else {
      // A byte of 0x80 or above becomes two bytes: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 |
      // 0x29).
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return s;
}

// Maps the standard Modbus exception codes 1 to 8 to the server's result codes. Any other code
// becomes mbcUnknownError.
int32_t ExceptionCode(uint8_t code) {
  switch (code) {
    case 1:
      return mbcIFN;
    case 2:
      return mbcIDA;
    case 3:
      return mbcIDV;
    case 4:
      return mbcSDF;
    case 5:
      return mbcACK;
    case 6:
      return mbcSDB;
    case 7:
      return mbcNACK;
    case 8:
      return mbcMPE;
    default:
      return mbcUnknownError;
  }
}

// Register and archive data from byte 3 on, by the task's type description.
int32_t DecodeRegisters(const uint8_t* bytes, int n, const TModbusTaskData& task, TVariant& value) {
  // Register data starts after the address, the function and the byte count.
  int pos = 3;
  const bool adjust = task.AdjustToWord;
  int32_t code = mbcOK;
  // A scalar DataType is a single type code. One value is returned as a scalar; DataCount values
  // are returned as a 1-D array whose element type is that code cast to TVarType. Decoding stops
  // at the first failing value.
  if (!task.DataType.IsArray()) {
    const int32_t type = task.DataType.ToInt32();
    if (task.DataCount < 2) return DecodeValue(bytes, n, pos, adjust, type, value);
    std::vector<TVariant> items(static_cast<size_t>(task.DataCount));
    for (auto& item : items) {
      code = DecodeValue(bytes, n, pos, adjust, type, item);
      if (code != mbcOK) return code;
    }
    value = TVariant::Array(std::move(items), 0, static_cast<TVarType>(type));
    return mbcOK;
  }
  const TVariant& desc = task.DataType;
  const int fields = desc.Count();
  const int low = desc.LowBound();
  // A single record becomes a 1-D array of fields. The loop stops at the first failing field and
  // leaves the later fields empty, which ArchTimeMatches relies on; the array is still stored
  // along with the failing code.
  if (task.DataCount < 2) {
    std::vector<TVariant> items(static_cast<size_t>(fields));
    for (int f = 0; f < fields && code == mbcOK; ++f)
      code = DecodeValue(bytes, n, pos, adjust, desc[low + f].ToInt32(), items[static_cast<size_t>(f)]);
    value = TVariant::Array(std::move(items));
    return code;
  }
  // Several records become a 2-D table indexed by record, then field. The fields are read in
  // description order for each record.
  TVariant table = TVariant::Array2(0, task.DataCount, 0, fields);
  for (int r = 0; r < task.DataCount; ++r) {
    for (int f = 0; f < fields; ++f) {
      code = DecodeValue(bytes, n, pos, adjust, desc[low + f].ToInt32(), table.At(r, f));
      if (code != mbcOK) return code;
    }
  }
  value = std::move(table);
  return mbcOK;
}

int32_t DecodeData(const uint8_t* bytes, int n, const TModbusTaskData& task, TVariant& value) {
  // The byte count at index 2, or -1 when the answer is too short to hold one. n already excludes
  // the checksum.
  const int count = n > 2 ? bytes[2] : -1;
  switch (task.CallType) {
    // A raw exchange returns every byte after the address and the function, unchecked.
    // DecodeAnswer guarantees n >= 2, so the reserve size is not negative.
    case mbExchange: {
      std::vector<TVariant> items;
      items.reserve(static_cast<size_t>(n - 2));
      for (int i = 2; i < n; ++i) items.emplace_back(bytes[i]);
      value = TVariant::Array(std::move(items), 0, varByte);
      return mbcOK;
    }
    case mbGetDevName:
      // The announced byte count must match the frame length exactly.
      if (n <= 2 || n != count + 3) return mbcNotEnoughData;
      value = TVariant(Latin1ToUtf8(bytes + 3, count));
      return mbcOK;
    case mbWriteHoldRegs:
    case mbWriteHoldCoils:
      // A write answer is an echo of six bytes: the address, the function and two 16-bit words.
      return n == 6 ? mbcOK : mbcNotEnoughData;
    case mbReadHoldCoils:
    case mbReadInputCoils: {
      // DataSize is used as the packed-coil byte count the answer must announce. Coil k sits in
      // byte 3 + k / 8 at bit k % 8, so coil 10 is bit 2 of byte 4.
      if (n != count + 3 || count != task.DataSize) return mbcNotEnoughData;
      if (task.DataCount == 1) {
        value = TVariant((bytes[3] & 1) != 0);
        return mbcOK;
      }
      std::vector<TVariant> items;
      items.reserve(static_cast<size_t>(task.DataCount));
      for (int k = 0; k < task.DataCount; ++k) items.emplace_back(((bytes[3 + k / 8] >> (k % 8)) & 1) != 0);
      value = TVariant::Array(std::move(items), 0, varBoolean);
      return mbcOK;
    }
    case mbReadStatus:
      // An exception-status answer carries one data byte right after the function, with no byte
      // count.
      if (n != 3) return mbcNotEnoughData;
      value = TVariant(bytes[2]);
      return mbcOK;
    case mbDiagnostics:
      // The diagnostics answer is read as two big-endian words at offsets 2 and 4.
      if (n != 6) return mbcNotEnoughData;
      value = TVariant::Array({TVariant(static_cast<uint16_t>(Get16(bytes + 2))),
                               TVariant(static_cast<uint16_t>(Get16(bytes + 4)))},
                              0, varWord);
      return mbcOK;
    case mbGetDevInfo:
    case mbSetDevMode: {
      // Three single bytes, then four 32-bit numbers at offsets 5, 9, 13 and 17, for 21 bytes in
      // all.
      if (n != 21) return mbcNotEnoughData;
      std::vector<TVariant> items{TVariant(bytes[2]), TVariant(bytes[3]), TVariant(bytes[4])};
      for (int off = 5; off <= 17; off += 4) items.emplace_back(static_cast<int32_t>(Get32(bytes + off)));
      value = TVariant::Array(std::move(items));
      return mbcOK;
    }
    case mbReadHoldRegs:
    case mbReadInputRegs:
    case mbReadTimeArch:
    case mbReadIndexArch:
    case mbReadTimeArch2: {
      // Computed in 64 bits so the product cannot overflow. For example, 3 records of 6 bytes with
      // no reminder expect a byte count of 18.
      const int64_t expected =
          static_cast<int64_t>(task.DataCount) * task.DataSize + static_cast<int64_t>(task.DataReminder);
      if (n != count + 3 || count != expected) return mbcNotEnoughData;
      int32_t code = DecodeRegisters(bytes, n, task, value);
      // The time check runs only for a one-record mbReadTimeArch2 read with a field description.
      // It overrides the decoding code on a mismatch.
      if (task.CallType == mbReadTimeArch2 && task.DataType.IsArray() && task.ArchCount < 2 &&
          !ArchTimeMatches(task, value))
        code = mbcArchDateInvalid;
      return code;
    }
    // Any other call type decodes nothing and succeeds, leaving value empty.
    default:
      return mbcOK;
  }
}

// Keeps the precision of the archive type: 0 keeps the hour, 1 the day, 2 the month, 4 the minute
// and 5 the year. For example, 14:37:52 with type 0 becomes 14:00:00.
TCivilTime Truncated(double dayCount, uint8_t archType) {
  TCivilTime t = DecodeDateTime(dayCount);
  t.millisecond = 0;
  switch (archType) {
    case 0:
      t.minute = t.second = 0;
      break;
    case 1:
      t.hour = t.minute = t.second = 0;
      break;
    case 2:
      t.day = 1;
      t.hour = t.minute = t.second = 0;
      break;
    case 4:
      t.second = 0;
      break;
    case 5:
      t.month = t.day = 1;
      t.hour = t.minute = t.second = 0;
      break;
    default:  // 3 and any other: to the second
      break;
  }
  return t;
}

}  // namespace

// maxDims is checked first. Even where 2 is allowed, a 2-D value still ends up as -1. A 1-D array
// is the sum of its elements, and a single unusable element makes the whole result -1.
int ValueSize(const TVariant& v, bool adjustToWord, bool byVarType, int maxDims, uint32_t mask) {
  const int dims = v.DimCount();
  if (dims > maxDims) return -1;
  if (dims == 0) return ScalarSize(v, adjustToWord, byVarType, mask);
  if (dims > 1) return -1;
  int total = 0;
  for (int i = v.LowBound(); i <= v.HighBound(); ++i) {
    const int s = ScalarSize(v[i], adjustToWord, byVarType, mask);
    if (s < 0) return -1;
    total += s;
    if (total > 1 << 20) return -1;  // far beyond any frame; keeps the sum bounded
  }
  return total;
}

// Recurses into arrays; for a 2-D array the first dimension is the outer loop. A scalar of any
// variant type not listed below appends nothing.
void EncodeValue(const TVariant& value, bool adjustToWord, uint8_t* buf, bool ascii, int& pos) {
  if (value.IsArray()) {
    if (value.DimCount() == 1) {
      for (int i = value.LowBound(); i <= value.HighBound(); ++i)
        EncodeValue(value[i], adjustToWord, buf, ascii, pos);
    } else {
      for (int i = value.LowBound(1); i <= value.HighBound(1); ++i)
        for (int j = value.LowBound(2); j <= value.HighBound(2); ++j)
          EncodeValue(value.At(i, j), adjustToWord, buf, ascii, pos);
    }
    return;
  }
  switch (value.Type()) {
    case varSmallint:
      Put16(buf, ascii, static_cast<uint16_t>(value.ToInt16()), pos);
      break;
    case varWord:
      Put16(buf, ascii, value.ToWord(), pos);
      break;
    case varInteger:
      Put32(buf, ascii, static_cast<uint32_t>(value.ToInt32()), pos);
      break;
    case varLongWord:
      // The value is taken through 64 bits and then cut to its low 32 bits, so the full unsigned
      // range is kept.
      Put32(buf, ascii, static_cast<uint32_t>(value.ToInt64() & 0xFFFFFFFF), pos);
      break;
    case varSingle:
      // Sends the IEEE bit pattern of the float big-endian.
      Put32(buf, ascii, std::bit_cast<uint32_t>(value.ToSingle()), pos);
      break;
    case varShortInt:
    case varByte: {
      const uint8_t b =
          value.Type() == varShortInt ? static_cast<uint8_t>(value.ToShortInt()) : value.ToByte();
      // With adjustToWord, a byte value fills a register as 00 followed by the byte, matching the
      // padding that DecodeValue skips.
      if (adjustToWord) PutByte(buf, ascii, 0x00, pos);
      PutByte(buf, ascii, b, pos);
      break;
    }
    default:
      break;
  }
}

void EncodeCoils(const TVariant& value, uint8_t function, uint8_t* buf, bool ascii, int& pos) {
  // For function 15, booleans are packed LSB first and a byte is flushed after every eighth
  // element and after the last one. Ten values give two bytes, the second holding coils 8 and 9 in
  // bits 0 and 1.
  if (function == kMbFcWriteMultipleCoils) {
    if (value.IsArray()) {
      const int count = value.Count();
      uint8_t acc = 0;
      for (int k = 0; k < count; ++k) {
        if (value[value.LowBound() + k].ToBool()) acc |= static_cast<uint8_t>(1u << (k % 8));
        if (k % 8 == 7 || k == count - 1) {
          PutByte(buf, ascii, acc, pos);
          acc = 0;
        }
      }
    } else {
      PutByte(buf, ascii, value.ToBool() ? 0x01 : 0x00, pos);
    }
    return;
  }
  // Any other function writes a single coil: the scalar or the array's first element becomes FF 00
  // or 00 00.
  const bool on = value.IsArray() ? value[value.LowBound()].ToBool() : value.ToBool();
  PutByte(buf, ascii, on ? 0xFF : 0x00, pos);
  PutByte(buf, ascii, 0x00, pos);
}

int BuildRequest(const TModbusTaskData& task, uint8_t* buf) {
  // An ASCII frame starts with ":" and carries every later byte as two hexadecimal characters.
  const bool ascii = task.Mode == mmASCII;
  int pos = 0;
  if (ascii) PutRawByte(buf, ':', pos);
  PutByte(buf, ascii, task.DevAddr, pos);
  PutByte(buf, ascii, task.FunNum, pos);
  // The register quantity is the byte size halved plus DataReminder. For example, DataCount 5,
  // DataSize 1 and DataReminder 1 give 5 / 2 + 1 = 3 registers.
  const uint32_t quantity =
      static_cast<uint32_t>((static_cast<int64_t>(task.DataCount) * task.DataSize) / 2 + task.DataReminder);
  switch (task.CallType) {
    case mbExchange:
      if (task.Value.IsArray()) {
        for (int i = task.Value.LowBound(); i <= task.Value.HighBound(); ++i)
          PutByte(buf, ascii, static_cast<uint8_t>(task.Value[i].ToInt32() & 0xFF), pos);
      } else if (!task.Value.IsEmpty()) {
        PutByte(buf, ascii, static_cast<uint8_t>(task.Value.ToInt32() & 0xFF), pos);
      }
      break;
    case mbReadHoldRegs:
    case mbReadInputRegs:
      Put16(buf, ascii, task.RegAddr, pos);
      Put16(buf, ascii, quantity, pos);
      break;
    case mbWriteHoldRegs:
      Put16(buf, ascii, task.RegAddr, pos);
      // The single-register function sends the value right after the address, with no quantity or
      // byte count.
      if (task.FunNum == kMbFcWriteSingleRegister) {
        EncodeValue(task.Value, task.AdjustToWord, buf, ascii, pos);
      } else {
        Put16(buf, ascii, quantity, pos);
        PutByte(buf, ascii, static_cast<uint8_t>(task.DataCount * task.DataSize + task.DataReminder), pos);
        EncodeValue(task.Value, task.AdjustToWord, buf, ascii, pos);
        // When DataReminder is 1, a zero byte pads the data to the byte count announced above.
        if (task.DataReminder == 1) PutByte(buf, ascii, 0x00, pos);
      }
      break;
    case mbReadHoldCoils:
    case mbReadInputCoils:
      Put16(buf, ascii, task.RegAddr, pos);
      Put16(buf, ascii, static_cast<uint32_t>(task.DataCount), pos);
      break;
    case mbWriteHoldCoils:
      Put16(buf, ascii, task.RegAddr, pos);
      if (task.FunNum != kMbFcWriteSingleCoil) {
        Put16(buf, ascii, static_cast<uint32_t>(task.DataCount), pos);
        PutByte(buf, ascii, static_cast<uint8_t>(task.DataSize), pos);
      }
      EncodeCoils(task.Value, task.FunNum, buf, ascii, pos);
      break;
    case mbReadTimeArch:
    case mbReadTimeArch2:
      Put16(buf, ascii, task.ArchNum, pos);
      Put16(buf, ascii, task.ArchCount, pos);
      // The mode byte 1 selects a read by time, followed by the time fields from seconds to year.
      // mbReadIndexArch sends 0 and an index instead.
      PutByte(buf, ascii, 0x01, pos);
      for (uint8_t b :
           {task.ArchSek, task.ArchMin, task.ArchHour, task.ArchDay, task.ArchMonth, task.ArchYear})
        PutByte(buf, ascii, b, pos);
      break;
    case mbReadIndexArch:
      Put16(buf, ascii, task.ArchNum, pos);
      Put16(buf, ascii, task.ArchCount, pos);
      PutByte(buf, ascii, 0x00, pos);
      Put16(buf, ascii, task.ArchIndex, pos);
      break;
    case mbDiagnostics:
      Put16(buf, ascii, task.DiagSubFunc, pos);
      Put16(buf, ascii, task.DiagData, pos);
      break;
    case mbSetDevMode:
      PutByte(buf, ascii, task.DeviceModeCommand, pos);
      EncodeValue(task.Value, task.AdjustToWord, buf, ascii, pos);
      break;
    default:  // device name, status, device info: no data
      break;
  }
  if (ascii) {
    // The LRC covers the hexadecimal characters after ":" and is sent as two characters, then CR
    // LF. In RTU mode the CRC covers the whole frame, high byte first.
    const uint16_t lrc = HexEncodeByte(Lrc(buf + 1, static_cast<size_t>(pos - 1)));
    PutRawByte(buf, static_cast<uint8_t>(lrc >> 8), pos);
    PutRawByte(buf, static_cast<uint8_t>(lrc & 0xFF), pos);
    PutRawByte(buf, 0x0D, pos);
    PutRawByte(buf, 0x0A, pos);
  } else {
    const uint16_t crc = Crc16(buf, static_cast<size_t>(pos));
    PutRawByte(buf, static_cast<uint8_t>(crc >> 8), pos);
    PutRawByte(buf, static_cast<uint8_t>(crc & 0xFF), pos);
  }
  return pos;
}

// Selects the data-bit code by mode and ORs in the parity word. Parity other than odd or even uses
// words.none.
uint16_t LineFormatOf(const TModbusTaskData& task, const TParityWords& words) {
  const uint16_t dataBits = task.Mode == mmASCII ? 2 : 3;
  uint16_t parity = words.none;
  if (task.Parity == mpOdd) parity = words.odd;
  if (task.Parity == mpEven) parity = words.even;
  return static_cast<uint16_t>(dataBits | parity);
}

int32_t DecodeValue(const uint8_t* bytes, int n, int& pos, bool adjustToWord, int32_t typeCode,
                    TVariant& value) {
  try {
    // A field fits only when it starts at a non-negative pos and ends within n.
    const auto need = [&](int width) { return pos >= 0 && pos + width <= n; };
    switch (typeCode) {
      case dtSignedWord:
      case dtUnsignedWord:
        if (!need(2)) return mbcNotEnoughData;
        value = typeCode == dtSignedWord ? TVariant(static_cast<int16_t>(Get16(bytes + pos)))
                                         : TVariant(static_cast<uint16_t>(Get16(bytes + pos)));
        pos += 2;
        return mbcOK;
      case dtSignedDoubleWord:
      case dtUnsignedDoubleWord:
        if (!need(4)) return mbcNotEnoughData;
        value = typeCode == dtSignedDoubleWord ? TVariant(static_cast<int32_t>(Get32(bytes + pos)))
                                               : TVariant(Get32(bytes + pos));
        pos += 4;
        return mbcOK;
      case dtSingle: {
        if (!need(4)) return mbcNotEnoughData;
        const uint32_t bits = Get32(bytes + pos);
        // A float with every exponent bit set (infinity or NaN) is rejected, and pos is left where
        // it was.
        if ((bits & 0x7F800000u) == 0x7F800000u) return mbcWrongFloat;
        value = TVariant(std::bit_cast<float>(bits));
        pos += 4;
        return mbcOK;
      }
      case dtSignedByte:
      case dtUnsignedByte: {
        if (!need(adjustToWord ? 2 : 1)) return mbcNotEnoughData;
        // With adjustToWord the register's high byte is skipped and its low byte is taken.
        if (adjustToWord) ++pos;
        value = typeCode == dtSignedByte ? TVariant(static_cast<int8_t>(bytes[pos])) : TVariant(bytes[pos]);
        ++pos;
        return mbcOK;
      }
      default:
        return mbcOK;
    }
  } catch (const std::exception&) {
    return mbcUnknownError;
  }
}

int32_t DecodeAnswer(const uint8_t* bytes, int n, const TModbusTaskData& task, TVariant& value) {
  // value is cleared first so that every early return leaves it empty.
  value = TVariant();
  if (n < 2) return mbcNotEnoughData;
  if (bytes[0] != task.DevAddr) return mbcWrongAddr;
  // The function is compared with the exception flag masked off. An exception answer needs its
  // third byte to be mapped.
  if ((bytes[1] & ~kMbFcExceptionFlag) != task.FunNum) return mbcWrongFunNumber;
  if (bytes[1] & kMbFcExceptionFlag) return n >= 3 ? ExceptionCode(bytes[2]) : mbcNotEnoughData;
  int32_t code;
  try {
    code = DecodeData(bytes, n, task, value);
  } catch (const std::exception&) {
    code = mbcUnknownError;
  }
  // On any failure, a partly decoded value is dropped, so callers see either a whole value or
  // none.
  if (code != mbcOK) value = TVariant();
  return code;
}

int32_t CheckAnswer(const uint8_t* buf, int bufsize, bool waitForAnswer, const TModbusTaskData& task,
                    uint8_t* tempBuf, TVariant& value) {
  value = TVariant();
  if (!waitForAnswer) return mbcOK;
  const int n = bufsize;
  int32_t code;
  if (task.Mode != mmASCII) {
    // An RTU answer needs at least an address, a function and two CRC bytes. The CRC covers all
    // but the last two bytes, and those two are stripped before decoding.
    if (n < 4) return mbcNoAnswer;
    if (n > kModbusBufSize) return mbcNotEnoughData;
    const uint16_t crc = Crc16(buf, static_cast<size_t>(n - 2));
    if (crc != (static_cast<uint16_t>(buf[n - 2]) << 8 | buf[n - 1])) return mbcCheckSumError;
    code = DecodeAnswer(buf, n - 2, task, value);
  } else {
    if (n < 1) return mbcNoAnswer;
    // An ASCII frame is ":" plus an even number of hexadecimal characters plus CR LF, so its
    // length is odd and at least 9.
    if (n < 9 || n % 2 == 0 || n > kModbusBufSize) return mbcNotEnoughData;
    if (buf[0] != ':' || buf[n - 2] != 0x0D || buf[n - 1] != 0x0A) return mbcNotEnoughData;
    if (Lrc(buf + 1, static_cast<size_t>(n - 5)) != HexDecodeByte(buf, static_cast<size_t>(n - 4)))
      return mbcCheckSumError;
    // For example, n = 11 leaves six data characters (n - 5) and three decoded bytes. The LRC pair
    // sits at index n - 4 = 7.
    const int m = (n - 5) / 2;
    for (int i = 0; i < m; ++i) tempBuf[i] = HexDecodeByte(buf, static_cast<size_t>(1 + 2 * i));
    code = DecodeAnswer(tempBuf, m, task, value);
  }
  if (code != mbcOK) value = TVariant();
  return code;
}

// Round-trips through civil time, so only the fields that Truncated keeps survive.
double TruncateArchTime(double dayCount, uint8_t archType) {
  return EncodeDateTime(Truncated(dayCount, archType));
}

bool ArchTimeMatches(const TModbusTaskData& task, const TVariant& record) {
  // No check applies when there is no time field index, the record is not 1-D, or the index lies
  // past the record.
  if (task.ArchTimeFieldIndex < 0 || !record.IsArray() || record.DimCount() != 1) return true;
  if (task.ArchTimeFieldIndex >= record.Count()) return true;
  const TVariant& field = record[record.LowBound() + task.ArchTimeFieldIndex];
  // A field that decoding never reached carries no time; the decoding error stands on its own.
  if (field.IsEmpty()) return true;
  // The field is read as unsigned seconds from its low 32 bits. Both times are then truncated by
  // ArchType, so they are compared only to that precision.
  const uint32_t seconds = static_cast<uint32_t>(field.ToInt64() & 0xFFFFFFFF);
  const TCivilTime got = Truncated(DateTimeFromUnix(seconds), task.ArchType);
  const TCivilTime want = Truncated(task.ArchTime, task.ArchType);
  return got.year == want.year && got.month == want.month && got.day == want.day && got.hour == want.hour &&
         got.minute == want.minute && got.second == want.second;
}

}  // namespace kavrin
