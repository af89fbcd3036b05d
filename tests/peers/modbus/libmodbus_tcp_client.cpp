// A Modbus TCP client built on libmodbus, the tests' independent peer for the server's frontend.
// Usage: libmodbus_tcp_client HOST PORT UNIT read-holding|read-input ADDR COUNT
//        libmodbus_tcp_client HOST PORT UNIT write-holding ADDR VALUE...
// Prints the registers read (decimal, one line, blank-separated) or "ok" after a write; on a Modbus
// exception "exception N" with status 1; other failures go to stderr with status 2.
#include <errno.h>
#include <modbus.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: %s HOST PORT UNIT read-holding|read-input|write-holding ADDR COUNT|VALUE...\n",
                 argv[0]);
    return 2;
  }
  modbus_t* ctx = modbus_new_tcp(argv[1], std::atoi(argv[2]));
  if (ctx == nullptr || modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
    return 2;
  }
  modbus_set_slave(ctx, std::atoi(argv[3]));
  modbus_set_response_timeout(ctx, 10, 0);
  const char* call = argv[4];
  const int addr = std::atoi(argv[5]);
  int rc = -1;
  if (std::strcmp(call, "write-holding") == 0) {
    std::vector<uint16_t> values;
    for (int i = 6; i < argc; ++i) values.push_back(static_cast<uint16_t>(std::strtol(argv[i], nullptr, 0)));
    rc = values.size() == 1
             ? modbus_write_register(ctx, addr, values[0])
             : modbus_write_registers(ctx, addr, static_cast<int>(values.size()), values.data());
    if (rc >= 0) std::printf("ok\n");
  } else {
    const int count = std::atoi(argv[6]);
    std::vector<uint16_t> regs(static_cast<size_t>(count));
    rc = std::strcmp(call, "read-input") == 0 ? modbus_read_input_registers(ctx, addr, count, regs.data())
                                              : modbus_read_registers(ctx, addr, count, regs.data());
    if (rc >= 0) {
      for (int i = 0; i < rc; ++i) std::printf(i ? " %u" : "%u", regs[static_cast<size_t>(i)]);
      std::printf("\n");
    }
  }
  int status = 0;
  if (rc < 0) {
    if (errno > MODBUS_ENOBASE && errno < MODBUS_ENOBASE + 256) {
      std::printf("exception %d\n", errno - MODBUS_ENOBASE);
      status = 1;
    } else {
      std::fprintf(stderr, "%s: %s\n", call, modbus_strerror(errno));
      status = 2;
    }
  }
  modbus_close(ctx);
  modbus_free(ctx);
  return status;
}
