// What the benchmarks that run the whole server share (bench/scale, bench/modbus-tcp): the device, a
// libmodbus RTU slave on the far end of a pseudo-terminal pair answering at once from a thread of its own,
// and the CPU time of a process.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <modbus.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kavrin::bench {

class TPtySlave {
 public:
  // A slave at address on a line of baud (speed the termios constant of it), with mapSize holding
  // registers, registers[k] at firstRegister + k and the others 0.
  TPtySlave(int address, speed_t speed, int baud, int mapSize, int firstRegister,
            const std::vector<uint16_t>& registers) {
    termios raw{};
    cfmakeraw(&raw);
    cfsetspeed(&raw, speed);
    char name[256];
    if (openpty(&master_, &slave_, name, &raw, nullptr) != 0)
      Fail(std::string("openpty: ") + std::strerror(errno));
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    path_ = name;
    // The server opens the slave side by its path. Our own descriptor of it stays open so that the far
    // end never sees a hang-up while the server has not opened it yet.
    ctx_ = modbus_new_rtu(path_.c_str(), baud, 'N', 8, 1);
    if (!ctx_) Fail("modbus_new_rtu failed");
    modbus_set_slave(ctx_, address);
    modbus_set_socket(ctx_, master_);
    modbus_set_indication_timeout(ctx_, 0, 200000);
    map_ = modbus_mapping_new(0, 0, mapSize, 0);
    for (size_t k = 0; k < registers.size(); ++k)
      map_->tab_registers[firstRegister + static_cast<int>(k)] = registers[k];
    thread_ = std::thread([this] { Run(); });
  }
  ~TPtySlave() {
    stop_ = true;
    thread_.join();
    modbus_free(ctx_);  // the descriptors are ours
    modbus_mapping_free(map_);
    ::close(master_);
    ::close(slave_);
  }
  TPtySlave(const TPtySlave&) = delete;
  TPtySlave& operator=(const TPtySlave&) = delete;
  const std::string& Path() const { return path_; }
  uint64_t Served() const { return served_.load(std::memory_order_relaxed); }

 private:
  [[noreturn]] static void Fail(const std::string& text) {
    std::fprintf(stderr, "pty slave: %s\n", text.c_str());
    std::exit(1);
  }
  void Run() {
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stop_) {
      const int rc = modbus_receive(ctx_, query);
      if (rc > 0) {
        if (modbus_reply(ctx_, query, rc, map_) > 0) served_.fetch_add(1, std::memory_order_relaxed);
      } else if (rc < 0 && errno != ETIMEDOUT) {
        modbus_flush(ctx_);
      }
    }
  }

  int master_ = -1, slave_ = -1;
  std::string path_;
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> served_{0};
  std::thread thread_;
};

// utime + stime of a process in seconds (from /proc/<pid>/stat); -1 when it cannot be read.
inline double ProcessCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces) start at the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace kavrin::bench
