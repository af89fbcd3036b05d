/*
 * Answers Modbus PDUs (function code plus data, without address or checksum) from the state held
 * in GaugeModel. HandlePdu dispatches on the function code to a handler that checks the request's
 * length and counts, calls the model, and builds the reply PDU. On failure the reply is an
 * exception PDU: function code with the exception flag set, then the code. ExpectedPduLength is
 * used by the framer to recognise a complete request before the line goes silent. Broadcast
 * requests are carried out, but HandlePdu returns an empty vector for them, which the caller takes
 * as no reply.
 */
#include "tools/kavrin-gauge-sim/model/modbus_slave.h"

#include <algorithm>
#include <string>

#include "server/modbus/modbus_types.h"

namespace kavrin::gaugesim {
namespace {

// Big-endian: bytes 01 2C give 300.
uint16_t Word(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void PutWord(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

// A return of 0 means too few bytes to tell, -1 means the length is not fixed by the function, and
// a positive value is the PDU length including the function code.
int ModbusSlave::ExpectedPduLength(const uint8_t* pdu, std::size_t n) {
  if (n < 1) return 0;
  switch (pdu[0]) {
    case kMbFcReadCoils:
    case kMbFcReadDiscreteInputs:
    case kMbFcReadHoldingRegisters:
    case kMbFcReadInputRegisters:
    case kMbFcWriteSingleCoil:
    case kMbFcWriteSingleRegister:
      return 5;
    case kMbFcReadExceptionStatus:
    case kMbFcReportDeviceName:
    case kMbFcDeviceInfo:
      return 1;
    case kMbFcWriteMultipleCoils:
    case kMbFcWriteMultipleRegisters:
      // Writing 2 registers: byte count pdu[5] = 4, so the PDU is 6 + 4 = 10 bytes.
      return n < 6 ? 0 : 6 + pdu[5];
    case kMbFcReadArchive:
      // Selector 1 (by time) gives 12. Any other selector gives 8, and ReadArchive rejects
      // selectors other than 0 and 1.
      return n < 6 ? 0 : pdu[5] == 1 ? 12 : 8;
    default:
      return -1;  // diagnostics and the device mode carry data of varying length
  }
}

// Sets the exception flag on the function code and follows it with the exception code.
std::vector<uint8_t> ModbusSlave::Exception(uint8_t function, MbException e) const {
  return {static_cast<uint8_t>(function | kMbFcExceptionFlag), static_cast<uint8_t>(e)};
}

std::vector<uint8_t> ModbusSlave::HandlePdu(double mono, const uint8_t* pdu, std::size_t n, bool broadcast) {
  if (n < 1) return {};
  const uint8_t f = pdu[0];
  std::vector<uint8_t> answer;
  switch (f) {
    case kMbFcReadCoils:
    case kMbFcReadDiscreteInputs:
      answer = ReadBits(mono, pdu, n, f == kMbFcReadDiscreteInputs);
      break;
    case kMbFcReadHoldingRegisters:
    case kMbFcReadInputRegisters:
      answer = ReadRegisters(mono, pdu, n, f == kMbFcReadInputRegisters);
      break;
    case kMbFcWriteSingleCoil:
      answer = WriteSingleCoil(pdu, n);
      break;
    case kMbFcWriteSingleRegister:
      answer = WriteSingleRegister(mono, pdu, n);
      break;
    case kMbFcWriteMultipleCoils:
      answer = WriteMultipleCoils(pdu, n);
      break;
    case kMbFcWriteMultipleRegisters:
      answer = WriteMultipleRegisters(mono, pdu, n);
      break;
    case kMbFcReadExceptionStatus:
      answer = n == 1 ? std::vector<uint8_t>{f, FModel.Measure(mono).Alarms}
                      : Exception(f, MbException::IllegalValue);
      break;
    case kMbFcDiagnostics:
      answer = Diagnostics(pdu, n);
      break;
    case kMbFcReportDeviceName: {
      if (n != 1) {
        answer = Exception(f, MbException::IllegalValue);
        break;
      }
      const std::string& name = FModel.DeviceName();
      // Capped at 250 bytes so the length fits in the single count byte.
      const std::size_t len = std::min<std::size_t>(name.size(), 250);
      answer = {f, static_cast<uint8_t>(len)};
      answer.insert(answer.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(len));
      break;
    }
    case kMbFcReadArchive:
      answer = ReadArchive(mono, pdu, n);
      break;
    case kMbFcDeviceInfo:
      answer = n == 1 ? DeviceInfo(mono, f) : Exception(f, MbException::IllegalValue);
      break;
    case kMbFcDeviceMode:
      answer = SetDeviceMode(mono, pdu, n);
      break;
    default:
      answer = Exception(f, MbException::IllegalFunction);
      break;
  }
  // The handler has already run, so a broadcast write takes effect even though nothing is
  // returned.
  if (broadcast) return {};
  return answer;
}

std::vector<uint8_t> ModbusSlave::ReadRegisters(double mono, const uint8_t* pdu, std::size_t n, bool input) {
  const uint8_t f = pdu[0];
  if (n != 5) return Exception(f, MbException::IllegalValue);
  const uint16_t addr = Word(pdu + 1), count = Word(pdu + 3);
  // 125 registers make 250 data bytes, which still fits in the byte count.
  if (count < 1 || count > 125) return Exception(f, MbException::IllegalValue);
  std::vector<uint16_t> regs;
  const MbException e =
      input ? FModel.ReadInput(mono, addr, count, regs) : FModel.ReadHolding(mono, addr, count, regs);
  if (e != MbException::None) return Exception(f, e);
  std::vector<uint8_t> out{f, static_cast<uint8_t>(count * 2)};
  for (uint16_t r : regs) PutWord(out, r);
  return out;
}

std::vector<uint8_t> ModbusSlave::ReadBits(double mono, const uint8_t* pdu, std::size_t n, bool inputs) {
  const uint8_t f = pdu[0];
  if (n != 5) return Exception(f, MbException::IllegalValue);
  const uint16_t addr = Word(pdu + 1), count = Word(pdu + 3);
  // 2000 bits pack into 250 bytes.
  if (count < 1 || count > 2000) return Exception(f, MbException::IllegalValue);
  std::vector<bool> bits;
  const MbException e =
      inputs ? FModel.ReadDiscreteInputs(mono, addr, count, bits) : FModel.ReadCoils(addr, count, bits);
  if (e != MbException::None) return Exception(f, e);
  // Bit k goes to byte k/8, bit k%8, lowest bit first. With count 10, two bytes follow and bit 9
  // is bit 1 of the second byte. Unused high bits stay zero.
  std::vector<uint8_t> out{f, static_cast<uint8_t>((count + 7) / 8)};
  out.resize(2 + (count + 7) / 8, 0);
  for (std::size_t k = 0; k < bits.size(); ++k)
    if (bits[k]) out[2 + k / 8] |= static_cast<uint8_t>(1 << (k % 8));
  return out;
}

std::vector<uint8_t> ModbusSlave::WriteSingleRegister(double mono, const uint8_t* pdu, std::size_t n) {
  const uint8_t f = pdu[0];
  if (n != 5) return Exception(f, MbException::IllegalValue);
  const uint16_t value = Word(pdu + 3);
  if (const MbException e = FModel.WriteHolding(mono, Word(pdu + 1), &value, 1); e != MbException::None)
    return Exception(f, e);
  // The reply echoes function, address and value.
  return {pdu, pdu + 5};
}

std::vector<uint8_t> ModbusSlave::WriteMultipleRegisters(double mono, const uint8_t* pdu, std::size_t n) {
  const uint8_t f = pdu[0];
  if (n < 6) return Exception(f, MbException::IllegalValue);
  const uint16_t addr = Word(pdu + 1), count = Word(pdu + 3);
  const uint8_t bytes = pdu[5];
  // 123 registers make 246 data bytes. The byte count must be exactly twice the register count and
  // must match the frame: count 2 needs 4 bytes and n = 10.
  if (count < 1 || count > 123 || bytes != count * 2 || n != 6u + bytes)
    return Exception(f, MbException::IllegalValue);
  std::vector<uint16_t> values(count);
  for (uint16_t i = 0; i < count; ++i) values[i] = Word(pdu + 6 + 2 * i);
  if (const MbException e = FModel.WriteHolding(mono, addr, values.data(), count); e != MbException::None)
    return Exception(f, e);
  // The reply echoes function, start address and count.
  return {pdu, pdu + 5};
}

std::vector<uint8_t> ModbusSlave::WriteSingleCoil(const uint8_t* pdu, std::size_t n) {
  const uint8_t f = pdu[0];
  if (n != 5) return Exception(f, MbException::IllegalValue);
  const uint16_t value = Word(pdu + 3);
  // Only FF00 (on) and 0000 (off) are accepted.
  if (value != 0xFF00 && value != 0x0000) return Exception(f, MbException::IllegalValue);
  if (const MbException e = FModel.WriteCoils(Word(pdu + 1), {value == 0xFF00}); e != MbException::None)
    return Exception(f, e);
  return {pdu, pdu + 5};
}

std::vector<uint8_t> ModbusSlave::WriteMultipleCoils(const uint8_t* pdu, std::size_t n) {
  const uint8_t f = pdu[0];
  if (n < 6) return Exception(f, MbException::IllegalValue);
  const uint16_t addr = Word(pdu + 1), count = Word(pdu + 3);
  const uint8_t bytes = pdu[5];
  // 1968 coils fill 246 bytes; the byte count must be the rounded-up quotient of count by 8.
  if (count < 1 || count > 1968 || bytes != (count + 7) / 8 || n != 6u + bytes)
    return Exception(f, MbException::IllegalValue);
  std::vector<bool> values(count);
  // Unpacked lowest bit first, the same order ReadBits packs in.
  for (uint16_t k = 0; k < count; ++k) values[k] = (pdu[6 + k / 8] >> (k % 8)) & 1;
  if (const MbException e = FModel.WriteCoils(addr, values); e != MbException::None) return Exception(f, e);
  return {pdu, pdu + 5};
}

std::vector<uint8_t> ModbusSlave::Diagnostics(const uint8_t* pdu, std::size_t n) {
  const uint8_t f = pdu[0];
  // Needs the sub-function word plus whole data words, so n is odd and at least 5.
  if (n < 5 || (n - 1) % 2 != 0) return Exception(f, MbException::IllegalValue);
  switch (Word(pdu + 1)) {
    case 0:  // return query data: the request comes back as it was
      return {pdu, pdu + n};
    case 1: {  // restart communications: data 0000 or FF00, echoed
      const uint16_t data = Word(pdu + 3);
      if (n != 5 || (data != 0 && data != 0xFF00)) return Exception(f, MbException::IllegalValue);
      return {pdu, pdu + n};
    }
    default:
      return Exception(f, MbException::IllegalFunction);
  }
}

std::vector<uint8_t> ModbusSlave::ReadArchive(double mono, const uint8_t* pdu, std::size_t n) {
  const uint8_t f = pdu[0];
  if (n < 6) return Exception(f, MbException::IllegalValue);
  // Archive number and record count are big-endian words.
  const int archive = Word(pdu + 1), count = Word(pdu + 3);
  const uint8_t selector = pdu[5];
  std::vector<uint8_t> data;
  MbException e;
  // Bytes 6 to 11 are passed in reverse order, so pdu[11] is seconds and pdu[6] the year.
  if (selector == 1 && n == 12) {
    // seconds, minutes, hours, day, month, two-digit year
    e = FModel.ArchiveByTime(mono, archive, count, pdu[11], pdu[10], pdu[9], pdu[8], pdu[7], pdu[6], data);
  } else if (selector == 0 && n == 8) {
    // Reading by index takes a start index word at bytes 6 and 7.
    e = FModel.ArchiveByIndex(mono, archive, count, Word(pdu + 6), data);
  } else {
    return Exception(f, MbException::IllegalValue);
  }
  if (e != MbException::None) return Exception(f, e);
  std::vector<uint8_t> out{f, static_cast<uint8_t>(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The model appends its device information after the function code.
std::vector<uint8_t> ModbusSlave::DeviceInfo(double mono, uint8_t function) {
  std::vector<uint8_t> out{function};
  FModel.DeviceInfo(mono, out);
  return out;
}

// Command byte, then a value of up to four bytes, most significant first. Command 0 only reports,
// 1 sets the mode (0 work, 1 service, 2 setup), 2 sets the clock (seconds since 1970).
std::vector<uint8_t> ModbusSlave::SetDeviceMode(double mono, const uint8_t* pdu, std::size_t n) {
  const uint8_t f = pdu[0];
  // A command byte plus up to four value bytes.
  if (n < 2 || n > 6) return Exception(f, MbException::IllegalValue);
  uint32_t value = 0;
  // Value bytes accumulate most significant first: 01 2C gives 300.
  for (std::size_t i = 2; i < n; ++i) value = value << 8 | pdu[i];
  switch (pdu[1]) {
    case 0:
      break;
    case 1:
      if (value > 2) return Exception(f, MbException::IllegalValue);
      FModel.SetMode(mono, static_cast<uint16_t>(value));
      break;
    case 2:
      FModel.SetDeviceTime(mono, static_cast<double>(value));
      break;
    default:
      return Exception(f, MbException::IllegalValue);
  }
  // Every accepted command is answered with the device information, so command 0 works as a plain
  // query.
  return DeviceInfo(mono, f);
}

}  // namespace kavrin::gaugesim
