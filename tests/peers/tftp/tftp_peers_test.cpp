// The TFTP client and transport against independent peers: in.tftpd (tftpd-hpa) serving files the test
// writes, and danted (dante-server) as the SOCKS5 relay with user name and password authentication.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/variant.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"
#include "server/transports/tftp_client.h"
#include "server/transports/tftp_transport.h"
#include "tests/peers/modbus/peer_process.h"
#include "tests/support/property_arrays.h"
#include "tests/support/server_environment.h"
#include "tests/support/temp_folder.h"
#include "tests/support/transport_tasks.h"

namespace kavrin {
namespace {

using Bytes = std::vector<uint8_t>;
using peers::PeerProcess;
namespace fs = std::filesystem;

// User name and password given both to danted, which checks them, and to the client; the tests
// then look for the password in error texts and in the log.
const char* const kProxyUser = "kavrinproxy";
const char* const kProxyPassword = "Pw-for-the-relay-4417";

// A port nobody listens on now (the peer binds it right after).
uint16_t FreePort(int type) {
  // Binding to port 0 on loopback lets the kernel pick a port; only its number is kept after the
  // socket closes, with the socket type the peer will use.
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Written in binary, then made readable by group and others as well as the owner, since the server
// reads it from its own process.
void WriteFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  fs::permissions(
      path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

// One read through the client; the error text, or "" and the data.
std::string Read(const std::string& file, uint16_t port, Bytes& data, int timeoutMs = 3000,
                 bool proxy = false, uint16_t proxyPort = 0, const std::string& password = kProxyPassword) {
  // A fresh client per call, so nothing carries over between reads; the proxy host is always
  // loopback and matters only when proxy is true.
  TMyTFTPClient client;
  client.SetIndyTFTP("127.0.0.1", port, timeoutMs, "127.0.0.1", proxyPort, kProxyUser, password, proxy);
  // Cleared first, so no bytes from an earlier call remain in data.
  data.clear();
  try {
    client.Connect();
    client.Get(file, data);
    client.Disconnect();
    // Disconnect runs only on success; an exception from any of the three calls comes back as its
    // what() text.
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Registered during static initialization, so the environment, with the TFTP transport registered,
// is set up before any test runs.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new test::TServerEnvironment([] { RegisterTFTPTransport(); }));

// in.tftpd serving a folder of the test's files; ready once it answers a read of the probe file.
class TftpServer {
 public:
  // The root sits in the process's data folder; its mode lets others list and enter it to reach
  // the files.
  TftpServer() : FRoot(test::ProcessDataFolder().string() + "/tftproot") {
    fs::create_directories(FRoot);
    fs::permissions(FRoot, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // A two-byte file that exists only for the readiness probe.
    WriteFile(FRoot / "probe", {'o', 'k'});
    FPort = FreePort(SOCK_DGRAM);
    // --secure makes the folder the server's root, so the tests' bare file names are resolved
    // relative to it.
    FProcess = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/sbin/in.tftpd", "--foreground", "--listen", "--address",
                                 "127.0.0.1:" + std::to_string(FPort), "--secure", FRoot.string()});
    Bytes data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each probe is a whole read with a 200 ms timeout and no sleep in between; FReady is set
    // inside the condition, so it holds the result of the last probe, false if the deadline passed
    // first.
    while (!(FReady = Read("probe", FPort, data, 200).empty()) &&
           std::chrono::steady_clock::now() < deadline) {
    }
  }
  bool Ready() const { return FReady; }
  uint16_t Port() const { return FPort; }
  const fs::path& Root() const { return FRoot; }

 private:
  fs::path FRoot;
  uint16_t FPort = 0;
  bool FReady = false;
  std::unique_ptr<PeerProcess> FProcess;
};

// danted on a port of its own (tests/peers/tftp/run_danted.sh); ready once it takes connections.
class Relay {
 public:
  // Readiness is a TCP connect of up to 1 s, repeated 50 ms after each failure, for 20 s at most.
  Relay() {
    const std::string dir = test::ProcessDataFolder().string() + "/danted";
    fs::create_directories(dir);
    FPort = FreePort(SOCK_STREAM);
    // The script gets the folder, port, user name and password that danted is to accept.
    FProcess = std::make_unique<PeerProcess>(std::vector<std::string>{
        "/bin/bash", KAVRIN_RUN_DANTED, dir, std::to_string(FPort), kProxyUser, kProxyPassword});
    const TSockAddr addr = ResolveHost("127.0.0.1", FPort, SOCK_STREAM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        ConnectTcp(addr, 1000);
        FReady = true;
        return;
      } catch (const EMySockError&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  bool Ready() const { return FReady; }
  uint16_t Port() const { return FPort; }

 private:
  uint16_t FPort = 0;
  bool FReady = false;
  std::unique_ptr<PeerProcess> FProcess;
};

// Both peer tests skip with this reason rather than fail.
bool CanRunPeers(std::string& why) {
  if (::geteuid() != 0) {
    why = "in.tftpd --secure and danted's private mount namespace need root";
    return false;
  }
  if (::access("/usr/sbin/in.tftpd", X_OK) != 0 || ::access("/usr/sbin/danted", X_OK) != 0) {
    why = "tftpd-hpa or dante-server is not installed (scripts/install-deps.sh)";
    return false;
  }
  return true;
}

TEST(InTftpd, RequestsReadFilesNamedByTheirBytes) {
  std::string why;
  if (!CanRunPeers(why)) GTEST_SKIP() << why;
  TftpServer server;
  ASSERT_TRUE(server.Ready());
  // Names are "=" plus the request bytes in upper-case hex, as TftpRequestFileName gives them: {01
  // 03 00 FA} names "=010300FA", and no bytes name "=".
  WriteFile(server.Root() / "=010300FA", {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x87});
  WriteFile(server.Root() / "=", {'z', 'e', 'r', 'o'});
  // An empty file arrives as one empty data block, so the read succeeds with no bytes.
  WriteFile(server.Root() / "=11", {});
  // Exactly one 512-byte TFTP block: the transfer then ends only with a further empty block;
  // values 0..255 twice make misordered bytes visible.
  Bytes full(512);
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<uint8_t>(i);
  WriteFile(server.Root() / "=22", full);

  const Bytes request{0x01, 0x03, 0x00, 0xFA};
  Bytes data;
  EXPECT_EQ(Read(TftpRequestFileName(request.data(), request.size()), server.Port(), data), "");
  EXPECT_EQ(data, (Bytes{0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x87}));
  EXPECT_EQ(Read(TftpRequestFileName(nullptr, 0), server.Port(), data), "");
  EXPECT_EQ(data, (Bytes{'z', 'e', 'r', 'o'}));
  EXPECT_EQ(Read("=11", server.Port(), data), "");
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(Read("=22", server.Port(), data), "");
  EXPECT_EQ(data, full);
  // The server's error packet for a file it does not have.
  EXPECT_EQ(Read("=33", server.Port(), data), "Error");
}

TEST(Danted, ReadsThroughTheRelayAndRefusesAWrongPassword) {
  std::string why;
  if (!CanRunPeers(why)) GTEST_SKIP() << why;
  TftpServer server;
  ASSERT_TRUE(server.Ready());
  Relay relay;
  ASSERT_TRUE(relay.Ready());
  // Named by the six request bytes the transport sends later, so the direct read and the transport
  // task fetch the same file.
  WriteFile(server.Root() / "=0104C03A0002", {0x01, 0x04, 0x04, 0x41, 0x20, 0x00, 0x00, 0x12, 0x34});

  Bytes data;
  // With proxy true, the read reaches the loopback TFTP server through danted.
  EXPECT_EQ(Read("=0104C03A0002", server.Port(), data, 3000, true, relay.Port()), "");
  EXPECT_EQ(data, (Bytes{0x01, 0x04, 0x04, 0x41, 0x20, 0x00, 0x00, 0x12, 0x34}));

  const std::string refused =
      Read("=0104C03A0002", server.Port(), data, 3000, true, relay.Port(), "wrong-pw-88");
  // A refusal must name its reason, and the wrong password must not appear in the text.
  EXPECT_NE(refused.find("refused the user name or password"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("wrong-pw-88"), std::string::npos);

  // The same through the transport: one exchange with each password, and neither password in the log.
  TTrivialFTPTransport t;
  // One transport runs both passwords in turn; SetProps replaces the proxy settings before each
  // task.
  for (const char* password : {kProxyPassword, "wrong-pw-88"}) {
    t.SetProps(test::TftpProps({.Host = "127.0.0.1",
                                .Port = server.Port(),
                                .ReadTimeoutMs = 3000,
                                .ProxyHost = "127.0.0.1",
                                .ProxyPort = relay.Port(),
                                .ProxyUser = kProxyUser,
                                .ProxyPassword = password}));
    const Bytes request{0x01, 0x04, 0xC0, 0x3A, 0x00, 0x02};
    auto* task = test::MakeTransportTask<TTrivialFTPTransportTask>(t, request);
    task->WaitForAnswer = true;
    task->Host = "127.0.0.1";
    task->Port = server.Port();
    task->ReadTimeout = 3000;
    task->UseProxy = true;
    task->ProxyAddr = "127.0.0.1";
    task->ProxyPort = relay.Port();
    task->ProxyUsername = kProxyUser;
    task->ProxyPassword = password;
    // This pointer comparison holds only for the first element, kProxyPassword itself, so that
    // task must succeed and the other must fail.
    EXPECT_EQ(t.RunTask(task), password == kProxyPassword) << password;
    // Each task is handed back to the server factory after its run.
    ServerFactory()->DestroyGarbage(task);
  }
  // Waits up to 5 s for pending log lines to be written before the log text is read.
  LogKeeper()->WaitIdle(5000);
  const std::string log = test::ServerLogText();
  EXPECT_NE(log.find("refused the user name or password"), std::string::npos) << log;
  EXPECT_EQ(log.find(kProxyPassword), std::string::npos);
  EXPECT_EQ(log.find("wrong-pw-88"), std::string::npos);
}

}  // namespace
}  // namespace kavrin
