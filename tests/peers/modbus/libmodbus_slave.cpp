// A Modbus RTU slave built on libmodbus, the tests' independent peer.
// Usage: libmodbus_slave DEVICE ADDRESS. Prints "ready" once it listens; ends on SIGTERM or when the
// line goes away.
#include <errno.h>
#include <modbus.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tests/peers/modbus/peer_map.h"

namespace {
// libmodbus resumes its wait after a signal, so the handler ends the process itself.
void OnSignal(int) {
  _exit(0);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DEVICE ADDRESS\n", argv[0]);
    return 2;
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  modbus_t* ctx = modbus_new_rtu(argv[1], 115200, 'N', 8, 1);
  if (ctx == nullptr) return 1;
  modbus_set_slave(ctx, std::atoi(argv[2]));
  if (modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "connect: %s\n", modbus_strerror(errno));
    return 1;
  }
  using namespace kavrin::peers;
  modbus_mapping_t* map = modbus_mapping_new(kMapSize, kMapSize, kMapSize, kMapSize);
  for (int a = 0; a < kMapSize; ++a) {
    map->tab_input_registers[a] = InputRegister(a);
    map->tab_input_bits[a] = DiscreteInput(a) ? 1 : 0;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
  for (;;) {
    const int rc = modbus_receive(ctx, query);
    if (rc > 0) {
      modbus_reply(ctx, query, rc, map);
    } else if (rc < 0 && (errno == EIO || errno == EBADF || errno == ENXIO)) {
      break;  // the line is gone
    }
    // rc == 0: a frame for another address; other errors (bad CRC, junk): wait for the next frame
  }
  modbus_mapping_free(map);
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}
