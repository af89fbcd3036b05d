// Client bytes as they enter the server: a wire Variant (parsed as sent, or built from the bytes so that
// deep arrays and every value type come up), through the conversion to the internal variant, the
// property-array check and copy, and the readers of task, master and serial link property arrays.
// Each may refuse with an exception; nothing may crash or read outside its data.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "platform/automation/variant_codec.h"
#include "proto/kavrinsrv.pb.h"
#include "server/automation_objects/clients_controller.h"
#include "server/modbus/modbus_master.h"
#include "server/modbus/modbus_request.h"
#include "server/transports/com_transport.h"

using namespace kavrin;

namespace {

class TBytes {
 public:
  TBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
    return v;
  }
  std::string Text() {
    const size_t n = Byte() % 24;
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(Byte());
    return s;
  }
  bool Left() const { return pos_ < size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Task and property arrays are mostly small integers: favour them, with the odd other value.
void Build(TBytes& in, kavrinsrv::Variant& v, int depth) {
  const uint8_t kind = in.Byte();
  switch (kind % 20) {
    case 0:
      v.set_empty(true);
      break;
    case 1:
      v.set_null(true);
      break;
    case 2:
      v.set_i1(static_cast<int8_t>(in.Byte()));
      break;
    case 3:
      v.set_ui1(in.Byte());
      break;
    case 4:
      v.set_i2(static_cast<int16_t>(in.U32()));
      break;
    case 5:
      v.set_ui2(in.U32() & 0xFFFF);
      break;
    case 6:
      v.set_ui4(in.U32());
      break;
    case 7:
      v.set_i8(static_cast<int64_t>(uint64_t(in.U32()) << 32 | in.U32()));
      break;
    case 8:
      v.set_ui8(uint64_t(in.U32()) << 32 | in.U32());
      break;
    case 9:
      v.set_r4(static_cast<float>(static_cast<int32_t>(in.U32())) / 7.0f);
      break;
    case 10:
      v.set_r8(static_cast<int32_t>(in.U32()) / 3.0);
      break;
    case 11:
      v.set_date(in.U32() % 80000 / 1.5);
      break;
    case 12:
      v.set_str(in.Text());
      break;
    case 13:
      v.set_boolean(in.Byte() & 1);
      break;
    case 14:
    case 15:
    case 16: {
      if (depth > 3) {
        v.set_i4(in.Byte());
        break;
      }
      auto* a = v.mutable_array();
      a->set_element_type(in.Byte() % 3 == 0 ? in.Byte() % 24 : 12);
      const int dims = 1 + (in.Byte() % 5 == 0);
      uint32_t total = 1;
      for (int d = 0; d < dims; ++d) {
        auto* b = a->add_bounds();
        b->set_lower(in.Byte() % 7 == 0 ? static_cast<int32_t>(in.U32()) : 0);
        const uint32_t count = in.Byte() % 12;
        b->set_count(in.Byte() % 9 == 0 ? count + 1 : count);  // sometimes not what the elements say
        total *= count;
      }
      for (uint32_t i = 0; i < total && in.Left(); ++i) Build(in, *a->add_elements(), depth + 1);
      break;
    }
    default:
      v.set_i4(static_cast<int32_t>(kind % 20 == 17 ? in.U32() : in.Byte() % 20));
      break;
  }
}

TModBusMaster& Master() {
  static TModBusMaster* master = new TModBusMaster();  // one worker for the whole run
  return *master;
}
TRS232Transport& Line() {
  static TRS232Transport* line = new TRS232Transport();
  return *line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  kavrinsrv::Variant wire;
  if (data[0] % 4 == 0) {
    if (!wire.ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  } else {
    TBytes in(data + 1, size - 1);
    Build(in, wire, 0);
  }
  TVariant value;
  try {
    value = automation::VariantFromWire(wire);
  } catch (const std::exception&) {
    return 0;
  }
  TVariant props;
  try {
    props = CheckedPropsCopy(value, "AProps");
  } catch (const std::exception&) {
    return 0;
  }
  try {
    TModbusTaskData task;
    int32_t qid = 0;
    AssignRequest(task, qid, props);
  } catch (const std::exception&) {
  }
  try {
    Master().SetProps(props);
  } catch (const std::exception&) {
  }
  try {
    Line().SetProps(props);
  } catch (const std::exception&) {
  }
  return 0;
}
