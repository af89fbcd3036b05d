// The gauge's Modbus slave: one request PDU (function code and data) in, one answer PDU out.
// Framing (RTU, ASCII) and addressing are the simulator's; this layer only knows the functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/kavrin-gauge-sim/model/gauge_model.h"

namespace kavrin::gaugesim {

class ModbusSlave {
 public:
  explicit ModbusSlave(GaugeModel& model) : FModel(model) {}

  // Answers the request PDU pdu[0..n). A broadcast is carried out (writes only) and gets no answer.
  // Returns the answer PDU, empty when there is none.
  std::vector<uint8_t> HandlePdu(double mono, const uint8_t* pdu, std::size_t n, bool broadcast);

  // Expected length of a complete request PDU from its first bytes; 0 when more bytes are needed to
  // tell, -1 when the function has no fixed layout (the frame then ends by silence).
  static int ExpectedPduLength(const uint8_t* pdu, std::size_t n);

 private:
  std::vector<uint8_t> Exception(uint8_t function, MbException e) const;
  std::vector<uint8_t> ReadRegisters(double mono, const uint8_t* pdu, std::size_t n, bool input);
  std::vector<uint8_t> ReadBits(double mono, const uint8_t* pdu, std::size_t n, bool inputs);
  std::vector<uint8_t> WriteSingleRegister(double mono, const uint8_t* pdu, std::size_t n);
  std::vector<uint8_t> WriteMultipleRegisters(double mono, const uint8_t* pdu, std::size_t n);
  std::vector<uint8_t> WriteSingleCoil(const uint8_t* pdu, std::size_t n);
  std::vector<uint8_t> WriteMultipleCoils(const uint8_t* pdu, std::size_t n);
  std::vector<uint8_t> Diagnostics(const uint8_t* pdu, std::size_t n);
  std::vector<uint8_t> ReadArchive(double mono, const uint8_t* pdu, std::size_t n);
  std::vector<uint8_t> DeviceInfo(double mono, uint8_t function);
  std::vector<uint8_t> SetDeviceMode(double mono, const uint8_t* pdu, std::size_t n);

  GaugeModel& FModel;
};

}  // namespace kavrin::gaugesim
