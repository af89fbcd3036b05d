// The whole road over USB: kavrinctl -> KavrinSrv -> libusb -> an emulated gauge answering Modbus RTU
// with the gauge simulator's model. The server and kavrinctl are the built programs, started from here;
// they see this process's emulated devices.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <vector>

#include "platform/automation/client.h"
#include "tests/peers/usb/usb_emulator.h"
#include "tests/support/property_arrays.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

namespace kavrin {
namespace {

using namespace std::chrono_literals;
using usbtest::DeviceSpec;
using usbtest::UsbTestbed;

struct RunResult {
  int Status = -1;
  std::string Output;  // standard output and error together
};

RunResult RunProgram(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) line += "'" + a + "' ";
  line += "2>&1";
  RunResult r;
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.Output.append(buf, n);
  const int status = ::pclose(p);
  r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class UsbEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!UsbTestbed::InMockEnvironment()) GTEST_SKIP() << "needs umockdev-wrapper (emulated USB devices)";
    Folder = std::make_unique<test::TTempFolder>("e2e");
    Dir = Folder->Path();
    ::setenv("KAVRIN_APPDATA", (Dir / "data").c_str(), 1);
    Socket = Dir / "srv.sock";
    ::setenv("KAVRIN_ENDPOINT", ("unix:" + Socket.string()).c_str(), 1);
    Bed = std::make_unique<UsbTestbed>();
  }
  void TearDown() override {
    if (Server > 0) {
      ::kill(Server, SIGTERM);
      int status = 0;
      ::waitpid(Server, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "server ended with " << status;
    }
    Bed.reset();
    Folder.reset();
  }
  void StartServer() {
    Server = ::fork();
    ASSERT_GE(Server, 0);
    if (Server == 0) {
      ::execl(KAVRIN_SRV, KAVRIN_SRV, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The socket file appears when the server binds it, a moment before it listens: kavrinctl
    // connecting in between would find no server running.
    ASSERT_TRUE(test::WaitUntil([&] { return Accepts(Socket); }, 30s)) << "the server does not listen";
  }
  static bool Accepts(const std::filesystem::path& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    if (path.size() >= sizeof addr.sun_path) {
      ::close(fd);
      return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  std::string ServerLog() { return test::ReadFolderText(Dir / "data" / "Kavrin" / "KavrinSrv21" / "Logs"); }

  std::unique_ptr<test::TTempFolder> Folder;
  std::filesystem::path Dir, Socket;
  std::unique_ptr<UsbTestbed> Bed;
  pid_t Server = -1;
};

TEST_F(UsbEndToEnd, KavrinctlReadsTheGaugesDistanceOverUsb) {
  DeviceSpec gauge;
  gauge.Vid = 0x1209;
  gauge.Pid = 0x4B56;
  gauge.Answer = usbtest::GaugeAnswer(1);
  auto device = Bed->Plug(gauge);
  DeviceSpec other;
  other.Vid = 0x0A;
  other.Pid = 0x31C0;
  Bed->Plug(other);

  const RunResult list = RunProgram({KAVRINCTL, "usb-list"});
  EXPECT_EQ(list.Status, 0) << list.Output;
  EXPECT_NE(list.Output.find("VID = 0x1209 PID = 0x4B56\n"), std::string::npos) << list.Output;
  EXPECT_NE(list.Output.find("VID = 0x0A PID = 0x31C0\n"), std::string::npos) << list.Output;

  StartServer();
  const RunResult read = RunProgram({KAVRINCTL, "modbus", "--transport", "usb", "--vid", "0x1209", "--pid",
                                     "0x4b56", "--read-timeout", "2000", "read-input", "49210", "2", "f32"});
  ASSERT_EQ(read.Status, 0) << read.Output;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(read.Output, m, std::regex(R"re("result":0,"value":\[([-0-9.e]+),([-0-9.e]+)\])re")))
      << read.Output;
  const double distance = std::stod(m[1]), level = std::stod(m[2]);
  EXPECT_GT(distance, 0.0);
  EXPECT_NEAR(distance + level, 20.0, 0.01);  // the gauge's level basis
  ASSERT_FALSE(device->Requests().empty());
  // One whole RTU frame per bulk write: address, function 4, register 0xC03A, 4 registers, CRC.
  const usbtest::Bytes request = device->Requests().back();
  ASSERT_EQ(request.size(), 8u);
  EXPECT_EQ(usbtest::Bytes(request.begin(), request.begin() + 6),
            (usbtest::Bytes{0x01, 0x04, 0xC0, 0x3A, 0x00, 0x04}));
  const std::string log = ServerLog();
  EXPECT_NE(log.find("Подключение транспорта USB (Vid: 1209; Pid: 4B56; Config: 1; Iface: 0)"),
            std::string::npos)
      << log;

  // Unplugged, the link cannot be opened again, and kavrinctl says which one.
  Bed->Unplug(device);
  const RunResult gone = RunProgram({KAVRINCTL, "modbus", "--transport", "usb", "--vid", "0x1209", "--pid",
                                     "0x4B56", "read-input", "49210", "2", "f32"});
  EXPECT_EQ(gone.Status, 1) << gone.Output;
  EXPECT_NE(gone.Output.find("USB device 0x1209:0x4B56 could not be opened"), std::string::npos)
      << gone.Output;
}

// A client's link whose device never answers and whose read waits without a time limit (read timeout
// 0): its release in the middle of the exchange ends the exchange at once, another client's link comes up
// meanwhile, and SIGTERM ends the server. The limits are loose: the fault they catch is a block for ever.
TEST_F(UsbEndToEnd, ReleaseOfASilentDeviceWithNoReadLimitBlocksNothing) {
  DeviceSpec silent;
  silent.Vid = 0x1209;
  silent.Pid = 0x4B57;
  silent.Answer = [](const usbtest::Bytes&) { return std::optional<usbtest::Bytes>(); };
  auto device = Bed->Plug(silent);
  StartServer();

  using automation::TAnyMasterClient;
  using automation::TAnyTransportClient;
  using automation::TClientConnection;
  auto conn = TClientConnection::ConnectRunning("unix:" + Socket.string());
  std::mutex lock;
  std::vector<int32_t> states, otherStates;
  std::vector<TVariant> results;
  TAnyTransportClient tr(conn);
  tr.OnStateChanged([&](int32_t, int32_t state, int32_t) {
    std::lock_guard<std::mutex> g(lock);
    states.push_back(state);
  });
  auto heard = [&](const std::vector<int32_t>& list, int32_t state) {
    std::lock_guard<std::mutex> g(lock);
    return std::find(list.begin(), list.end(), state) != list.end();
  };
  tr.SetProps(test::UsbProps({.Vid = 0x1209, .Pid = 0x4B57, .ReadTimeoutMs = 0}));
  tr.SetConnected(true);
  ASSERT_TRUE(test::WaitUntil([&] { return heard(states, 1); }, 30s)) << ServerLog();
  TAnyMasterClient ma(conn);
  ma.OnExchange([&](const TVariant& result) {
    std::lock_guard<std::mutex> g(lock);
    results.push_back(result);
  });
  ma.SetProps(test::ModbusMasterProps({}));
  ma.SetTransportID(tr.GetID());
  ma.AddTask(test::ModbusTaskProps("read-holding", {"100", "1", "u16"}, 1));
  ASSERT_TRUE(device->WaitReadPending()) << ServerLog();

  tr.SetConnected(false);  // in the middle of a read that has no time limit
  TAnyTransportClient other(conn);
  other.OnStateChanged([&](int32_t, int32_t state, int32_t) {
    std::lock_guard<std::mutex> g(lock);
    otherStates.push_back(state);
  });
  other.SetProps(test::TftpProps({.Host = "127.0.0.1", .Port = 9}));
  other.SetConnected(true);
  EXPECT_TRUE(test::WaitUntil([&] { return heard(otherStates, 1); }, 10s)) << ServerLog();
  // The request of the released link is finished, not lost.
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        std::lock_guard<std::mutex> g(lock);
        return !results.empty();
      },
      10s))
      << ServerLog();

  ::kill(Server, SIGTERM);
  int status = 0;
  const bool ended = test::WaitUntil([&] { return ::waitpid(Server, &status, WNOHANG) == Server; }, 90s);
  if (!ended) {
    ::kill(Server, SIGKILL);
    ::waitpid(Server, &status, 0);
  }
  Server = -1;
  EXPECT_TRUE(ended) << "the server did not end after SIGTERM\n" << ServerLog();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kavrin
