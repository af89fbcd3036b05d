// A libmodbus RTU slave on one end of a virtual serial cable (socat pseudo-terminal pair), for tests.
// Holding registers 100.. hold 1, 2, 3, ...; register 200 counts the requests served, so the values a
// client reads from it rise strictly in the order the requests were answered.
#pragma once

#include <errno.h>
#include <modbus.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace kavrin::test {

// Two linked pseudo-terminals made by socat: <dir>/dev for the server, <dir>/slave for the device.
class TSocatCable {
 public:
  explicit TSocatCable(const std::string& dir) : dev_(dir + "/dev"), slave_(dir + "/slave") {
    const std::string a = "pty,raw,echo=0,link=" + dev_;
    const std::string b = "pty,raw,echo=0,link=" + slave_;
    pid_ = fork();
    if (pid_ == 0) {
      // Signals blocked by the parent (a server waiting in sigwait) must not keep socat alive, and socat
      // must not outlive a test that dies.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execlp("socat", "socat", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("cannot start socat");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    struct stat st {};
    while (stat(dev_.c_str(), &st) != 0 || stat(slave_.c_str(), &st) != 0) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("socat made no pseudo-terminals");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~TSocatCable() {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  const std::string& Dev() const { return dev_; }
  const std::string& Slave() const { return slave_; }

 private:
  std::string dev_, slave_;
  pid_t pid_ = 0;
};

class TModbusSlave {
 public:
  TModbusSlave(const std::string& path, int address) {
    ctx_ = modbus_new_rtu(path.c_str(), 19200, 'N', 8, 1);
    if (!ctx_) throw std::runtime_error("modbus_new_rtu failed");
    modbus_set_slave(ctx_, address);
    if (modbus_connect(ctx_) != 0) throw std::runtime_error("modbus_connect failed on " + path);
    map_ = modbus_mapping_new(0, 0, 1000, 1000);
    for (int i = 0; i < 10; ++i) map_->tab_registers[100 + i] = static_cast<uint16_t>(i + 1);
    modbus_set_indication_timeout(ctx_, 0, 100000);
    thread_ = std::thread([this] { Run(); });
  }
  ~TModbusSlave() {
    stop_ = true;
    thread_.join();
    modbus_close(ctx_);
    modbus_free(ctx_);
    modbus_mapping_free(map_);
  }
  int Served() const { return served_.load(); }

 private:
  void Run() {
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    while (!stop_) {
      int rc = modbus_receive(ctx_, query);
      if (rc > 0) {
        map_->tab_registers[200]++;
        modbus_reply(ctx_, query, rc, map_);
        ++served_;
      } else if (rc < 0 && errno != ETIMEDOUT) {
        modbus_flush(ctx_);
      }
    }
  }

  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

}  // namespace kavrin::test
