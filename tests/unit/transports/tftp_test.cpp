/*
 * Exercises the TFTP transport from its pure helpers up to the running transport. Packet builders
 * and parsers for TFTP, SOCKS5 replies, SOCKS5 UDP headers and host:port texts are checked on
 * fixed bytes. TMyTFTPClient is then run against a ScriptedDevice, a thread that takes one
 * datagram on a loopback port and answers it from a second socket. The last group covers
 * TTrivialFTPTransport: settings arrays, logging, factory sharing and RunTask. The global
 * environment registers the TFTP transport before any test, so the factory can build ttTFTP links.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/variant.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"
#include "server/transports/socks5_client.h"
#include "server/transports/tftp_client.h"
#include "server/transports/tftp_transport.h"
#include "tests/support/property_arrays.h"
#include "tests/support/server_environment.h"
#include "tests/support/transport_tasks.h"

namespace kavrin {
namespace {

using Bytes = std::vector<uint8_t>;

// The log without the carriage returns of its line ends.
std::string LogText() {
  // The server log text is read whole on each call, so later checks also see lines logged since
  // the last call.
  std::string all = test::ServerLogText();
  // Expected lines end in a bare "\n", so a "\r\n" line end would keep find() from matching.
  std::erase(all, '\r');
  return all;
}

// The pointer is kept only so that registration runs during static initialisation; gtest owns the
// environment object.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new test::TServerEnvironment([] { RegisterTFTPTransport(); }));

// ---------------------------------------------------------------------------------------------------
// Packets

TEST(TftpPackets, RequestFileNameIsEqualsAndUpperCaseHex) {
  // Each byte becomes two upper-case hex digits after a leading '=': 0x01 0x03 0x00 0xFA gives
  // "=010300FA".
  const Bytes request{0x01, 0x03, 0x00, 0xFA};
  EXPECT_EQ(TftpRequestFileName(request.data(), request.size()), "=010300FA");
  // No bytes leave the '=' alone.
  EXPECT_EQ(TftpRequestFileName(nullptr, 0), "=");
  // Leading zeros stay, so 0x00 and 0x0F give "00" and "0F", not "0" and "F".
  const Bytes all{0x00, 0x0F, 0xA5, 0xFF};
  EXPECT_EQ(TftpRequestFileName(all.data(), all.size()), "=000FA5FF");
  // A read request is opcode 0 1, the file name, a zero byte, the mode and a closing zero byte.
  EXPECT_EQ(TftpReadRequest("=01", "octet"), (Bytes{0, 1, '=', '0', '1', 0, 'o', 'c', 't', 'e', 't', 0}));
  // An acknowledgement is opcode 0 4 followed by the big-endian block number.
  EXPECT_EQ(TftpAck(1), (Bytes{0, 4, 0, 1}));
}

// One reply datagram, the exception text ParseTftpReply must throw for it, and the data it must
// yield when it is accepted.
struct ReplyCase {
  const char* name;
  Bytes packet;
  const char* error;  // nullptr: accepted
  Bytes data;
};

// The case order shows the order of the checks. A datagram under 4 bytes fails on length, even an
// empty one. Opcode 5 is an error whatever follows, and any other opcode but 3 is unknown. Only
// then is the block number checked against 1.
TEST(TftpPackets, RepliesAreCheckedInOrder) {
  // The opcode and block number are read big-endian: bytes 1 3 give 259 and bytes 1 0 give block
  // 256. An exact 4-byte block 1 yields no data.
  const ReplyCase cases[] = {
      {"empty datagram", {}, "Wrong tftp answer length", {}},
      {"three bytes", {0, 3, 0}, "Wrong tftp answer length", {}},
      {"error packet", {0, 5, 0, 1, 'x', 0}, "Error", {}},
      {"bare error packet", {0, 5, 0, 0}, "Error", {}},
      {"acknowledgement", {0, 4, 0, 1}, "Unknown packet type 4", {}},
      {"opcode 0x0103", {1, 3, 0, 1}, "Unknown packet type 259", {}},
      {"block 2", {0, 3, 0, 2, 9}, "Wrong packet number 2", {}},
      {"block 0", {0, 3, 0, 0}, "Wrong packet number 0", {}},
      {"block 256", {0, 3, 1, 0}, "Wrong packet number 256", {}},
      {"empty block 1", {0, 3, 0, 1}, nullptr, {}},
      {"data", {0, 3, 0, 1, 1, 4, 2, 0xAB}, nullptr, {1, 4, 2, 0xAB}},
  };
  // SCOPED_TRACE names the case in any failure inside the loop.
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    // ADD_FAILURE is reached only when the call returns instead of throwing.
    if (c.error) {
      try {
        ParseTftpReply(c.packet.data(), c.packet.size(), out);
        ADD_FAILURE() << "accepted";
      } catch (const ETFTPError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      ParseTftpReply(c.packet.data(), c.packet.size(), out);
      EXPECT_EQ(out, c.data);
    }
  }
}

TEST(Socks5Packets, RepliesAndUdpHeaders) {
  // Reply lengths from the first bytes.
  EXPECT_EQ(Socks5ReplyLength(Bytes{5, 0, 0}.data(), 3), 0);
  // Byte 3 sets the length. Type 1 needs 4 header, 4 address and 2 port bytes, which is 10. Type 4
  // needs 4+16+2=22. Type 3 needs 4, 1 length byte, 7 name bytes and 2, which is 14. Three bytes
  // give 0, as the type is not known yet.
  EXPECT_EQ(Socks5ReplyLength(Bytes{5, 0, 0, 1}.data(), 4), 10);
  EXPECT_EQ(Socks5ReplyLength(Bytes{5, 0, 0, 4}.data(), 4), 22);
  EXPECT_EQ(Socks5ReplyLength(Bytes{5, 0, 0, 3, 7}.data(), 5), 14);
  // Version 4 at byte 0 or the unknown type 9 gives -1.
  EXPECT_EQ(Socks5ReplyLength(Bytes{4, 0}.data(), 2), -1);
  EXPECT_EQ(Socks5ReplyLength(Bytes{5, 0, 0, 9}.data(), 4), -1);

  // Port bytes 0x1F 0x90 are 0x1F90 = 8080.
  const Bytes ok{5, 0, 0, 1, 127, 0, 0, 2, 0x1F, 0x90};
  const TSockAddr relay = DecodeSocks5Reply(ok.data(), ok.size());
  EXPECT_EQ(relay.ToString(), "127.0.0.2:8080");
  // Reply code 2 at byte 1 is a refusal, turned into an EMySockError whose text names it.
  const Bytes refused{5, 2, 0, 1, 0, 0, 0, 0, 0, 0};
  try {
    DecodeSocks5Reply(refused.data(), refused.size());
    ADD_FAILURE() << "accepted";
  } catch (const EMySockError& e) {
    EXPECT_NE(std::string(e.what()).find("not allowed by ruleset"), std::string::npos) << e.what();
  }
  // Nine bytes are one short of the 10 that type 1 needs.
  EXPECT_THROW(DecodeSocks5Reply(ok.data(), 9), EMySockError);

  // A header built for a destination parses back to it; fragments and domain names are dropped.
  const TSockAddr dest = ResolveHost("127.0.0.1", 6969, SOCK_DGRAM);
  Bytes datagram = Socks5UdpHeader(dest);
  EXPECT_EQ(datagram, (Bytes{0, 0, 0, 1, 127, 0, 0, 1, 0x1B, 0x39}));
  // A payload byte after the header shows that the parser returns the header length and not the
  // datagram length.
  datagram.push_back(0xEE);
  TSockAddr source;
  EXPECT_EQ(ParseSocks5UdpHeader(datagram.data(), datagram.size(), source), 10u);
  EXPECT_TRUE(source.Same(dest));
  // A nonzero fragment byte makes the header unusable, reported as 0.
  datagram[2] = 1;
  EXPECT_EQ(ParseSocks5UdpHeader(datagram.data(), datagram.size(), source), 0u);
  const Bytes domain{0, 0, 0, 3, 1, 'a', 0, 69};
  // A domain-name source gives 0 too, as it cannot be turned into an address.
  EXPECT_EQ(ParseSocks5UdpHeader(domain.data(), domain.size(), source), 0u);
  const TSockAddr v6 = ResolveHost("::1", 69, SOCK_DGRAM);
  const Bytes h6 = Socks5UdpHeader(v6);
  // For IPv6 the header is 4+16+2 = 22 bytes.
  ASSERT_EQ(h6.size(), 22u);
  EXPECT_EQ(ParseSocks5UdpHeader(h6.data(), h6.size(), source), 22u);
  EXPECT_TRUE(source.Same(v6));
}

TEST(SocketHelpers, HostPortTexts) {
  std::string host;
  uint16_t port = 0;
  // SplitHostPort fills host and port only through its reference arguments.
  EXPECT_TRUE(SplitHostPort("127.0.0.1:1080", host, port));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, 1080);
  // Brackets around an IPv6 host are stripped from the host text.
  EXPECT_TRUE(SplitHostPort("[::1]:69", host, port));
  EXPECT_EQ(host, "::1");
  // Rejected forms: no text, no colon, an empty port, an empty host, port 0, a port over 65535,
  // non-digits, an unbracketed IPv6 address and a bracket not followed by a colon.
  for (const char* bad : {"", "host", "host:", ":69", "host:0", "host:65536", "host:6x", "::1:69", "[::1]69"})
    EXPECT_FALSE(SplitHostPort(bad, host, port)) << bad;
  // Names under .invalid do not resolve, so ResolveHost must throw rather than return an empty
  // address.
  EXPECT_THROW(ResolveHost("no-such-host.invalid", 69, SOCK_DGRAM), EMySockError);
}

// ---------------------------------------------------------------------------------------------------
// The client against a scripted device: it takes one read request on its port and answers it from
// another port (or another host), as the script says.

class ScriptedDevice {
 public:
  // The listening socket is bound before the thread starts, so Port() is usable as soon as the
  // constructor returns.
  explicit ScriptedDevice(Bytes reply, const char* replyHost = "127.0.0.1") : FReply(std::move(reply)) {
    FListen = OpenBound("127.0.0.1");
    FReplyHost = replyHost;
    FThread = std::thread([this] { Run(); });
  }
  // The thread reads FListen, so it is joined before the socket is closed.
  ~ScriptedDevice() {
    if (FThread.joinable()) FThread.join();
    close(FListen);
  }
  // The port is read back from the socket, as it was bound with port 0 and the kernel chose it.
  uint16_t Port() const { return LocalPort(FListen); }
  // After the client's Get has returned: the read request it got and what came to its port after it
  // (the client sends its acknowledgement before Get returns, and loopback delivers it at once).
  Bytes Request() {
    // Joining makes FRequest, written on the device thread, safe to read here.
    if (FThread.joinable()) FThread.join();
    return FRequest;
  }
  // Joining first means the reply socket is closed and the request consumed; only later datagrams
  // are left on FListen.
  std::vector<Bytes> LaterDatagrams() {
    if (FThread.joinable()) FThread.join();
    std::vector<Bytes> got;
    uint8_t buf[600];
    ssize_t n;
    while ((n = recv(FListen, buf, sizeof buf, MSG_DONTWAIT)) >= 0) got.emplace_back(buf, buf + n);
    return got;
  }

 private:
  static int OpenBound(const char* host) {
    // The zeroed sockaddr leaves sin_port 0, so each bound socket gets its own ephemeral port.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, host, &a.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  static uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void Run() {
    // Without a timeout a client that never sent would leave the thread blocked and the
    // destructor's join hung.
    timeval tv{30, 0};  // a generous bound: the client sends at once
    setsockopt(FListen, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t buf[600];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // from keeps the client's address and port, which is where the reply goes.
    const ssize_t n = recvfrom(FListen, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    FRequest.assign(buf, buf + n);
    // An empty script sends nothing, which drives the client's timeout cases.
    if (FReply.empty()) return;  // silence
    // The reply leaves from a fresh socket, bound to replyHost. The reply port then differs from
    // the port the request went to, which the client has to accept.
    const int out = OpenBound(FReplyHost);
    // EXPECT_NE confirms the premise: a reply from the request's own port would not test the
    // switch.
    EXPECT_NE(LocalPort(out), Port());
    sendto(out, FReply.data(), FReply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    // Closing the reply socket at once means an acknowledgement can only be found on FListen.
    close(out);
  }

  Bytes FReply;
  const char* FReplyHost;
  int FListen = -1;
  Bytes FRequest;
  std::thread FThread;
};

// One client exchange: the scripted reply, the expected exception text or answer, and whether an
// acknowledgement of block 1 must follow.
struct ClientCase {
  const char* name;
  Bytes reply;        // empty: no reply
  const char* error;  // nullptr: success
  Bytes answer;       // on success
  bool acknowledged;  // an acknowledgement of block 1 came to the device's port
  const char* replyHost = "127.0.0.1";
  // The silent cases shorten this to keep the test quick.
  int timeoutMs = 3000;
};

TEST(TftpClient, ExchangesWithAScriptedDevice) {
  const ClientCase cases[] = {
      {"answer from another port", {0, 3, 0, 1, 1, 3, 2, 0, 1}, nullptr, {1, 3, 2, 0, 1}, true},
      {"empty first block", {0, 3, 0, 1}, nullptr, {}, true},
      {"block 2", {0, 3, 0, 2, 1, 2}, "Wrong packet number 2", {}, false},
      {"error packet", {0, 5, 0, 1, 'n', 'o', 0}, "Error", {}, false},
      {"short reply", {0, 3, 0}, "Wrong tftp answer length", {}, false},
      {"unknown packet", {0, 6, 0, 1}, "Unknown packet type 6", {}, false},
      {"silence", {}, "TFTP timeout", {}, false, "127.0.0.1", 300},
      // A datagram from a host that is not the server is no reply.
      {"another host", {0, 3, 0, 1, 7}, "TFTP timeout", {}, false, "127.0.0.2", 500},
  };
  for (const ClientCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device(c.reply, c.replyHost);
    TMyTFTPClient client;
    // The remaining arguments are left empty, zero and false.
    client.SetIndyTFTP("127.0.0.1", device.Port(), c.timeoutMs, "", 0, "", "", false);
    client.Connect();
    Bytes answer;
    // The same request bytes are used in every case, so the expected file name is always
    // "=010300FA".
    const Bytes request{0x01, 0x03, 0x00, 0xFA};
    if (c.error) {
      try {
        client.Get(TftpRequestFileName(request.data(), request.size()), answer);
        ADD_FAILURE() << "succeeded";
      } catch (const ETFTPError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      client.Get(TftpRequestFileName(request.data(), request.size()), answer);
      EXPECT_EQ(answer, c.answer);
    }
    client.Disconnect();
    // Whatever the reply, the one read request must carry that file name in octet mode.
    EXPECT_EQ(device.Request(), TftpReadRequest("=010300FA", "octet"));
    const std::vector<Bytes> later = device.LaterDatagrams();
    // The acknowledgement is expected exactly once, and as the only datagram.
    if (c.acknowledged)
      EXPECT_EQ(later, std::vector<Bytes>{TftpAck(1)});
    else
      EXPECT_TRUE(later.empty());
  }
}

// ---------------------------------------------------------------------------------------------------
// The transport

// A task filled as AddTask fills it, without queueing it: the test thread runs it while the worker idles.
void CopySettings(TTrivialFTPTransportTask* task, const std::string& host, uint32_t port, int timeout) {
  // RunTask uses these fields, so they stand in for what AddTask copies from the transport.
  task->Host = host;
  task->Port = port;
  task->ReadTimeout = timeout;
}

TEST(TftpTransport, SettingsDescriptionAndSharing) {
  TTrivialFTPTransport t;
  // Defaults before any SetProps: localhost, port 69 and a 4000 ms read timeout.
  EXPECT_EQ(t.Host(), "localhost");
  EXPECT_EQ(t.Port(), 69u);
  EXPECT_EQ(t.ReadTimeout(), 4000);
  t.SetProps(test::TftpProps({.Host = "10.0.0.7",
                              .Port = 6969,
                              .ReadTimeoutMs = 250,
                              .ProxyHost = "proxy.example",
                              .ProxyPort = 1080,
                              .ProxyUser = "u",
                              .ProxyPassword = "topsecret"}));
  std::string description;
  t.GetDescription(description);
  // The description names host and port only, so proxy user and password never appear in it.
  EXPECT_EQ(description, "Host: 10.0.0.7; Port: 6969");
  // Proxy host and port given in the array turn the proxy on.
  EXPECT_TRUE(t.UseProxy());
  // Only kind, host and port make the link: other proxy settings or time-outs share it.
  EXPECT_TRUE(t.CompareProps(test::TftpProps({.Host = "10.0.0.7", .Port = 6969})));
  EXPECT_TRUE(t.CompareProps(test::TftpProps({.Host = "10.0.0.7",
                                              .Port = 6969,
                                              .ReadTimeoutMs = 10,
                                              .ProxyHost = "other",
                                              .ProxyPort = 1,
                                              .ProxyUser = "v",
                                              .ProxyPassword = "w"})));
  EXPECT_FALSE(t.CompareProps(test::TftpProps({.Host = "10.0.0.7", .Port = 6970})));
  EXPECT_FALSE(t.CompareProps(test::TftpProps({.Host = "10.0.0.70", .Port = 6969})));
  // An array that starts with 0 rather than the kind that TftpProps builds is another kind of
  // link, even with the same host and port.
  EXPECT_FALSE(t.CompareProps(TVariant::Array({TVariant(0), TVariant("10.0.0.7"), TVariant(6969)})));
  // A short array (no proxy elements) is a link without proxy; bad values change nothing.
  t.SetProps(TVariant::Array({TVariant(3), TVariant("h"), TVariant(7)}));
  EXPECT_EQ(t.Host(), "h");
  EXPECT_FALSE(t.UseProxy());
  // Missing elements fall back to defaults: the timeout goes back to 4000 from the earlier 250,
  // and the proxy goes off.
  EXPECT_EQ(t.ReadTimeout(), 4000);
  // Port 70000 exceeds 65535, a timeout of -1 is negative, and proxy port 65536 is out of range;
  // each throws.
  EXPECT_THROW(t.SetProps(test::TftpProps({.Host = "x", .Port = 70000})), std::invalid_argument);
  EXPECT_THROW(t.SetProps(test::TftpProps({.Host = "x", .Port = 69, .ReadTimeoutMs = -1})),
               std::invalid_argument);
  EXPECT_THROW(t.SetProps(test::TftpProps(
                   {.Host = "x", .Port = 69, .ReadTimeoutMs = 100, .ProxyHost = "p", .ProxyPort = 65536})),
               std::invalid_argument);
  // A throwing SetProps leaves the earlier settings in place.
  EXPECT_EQ(t.Host(), "h");
}

TEST(TftpTransport, PasswordIsMaskedWhereArraysAreLogged) {
  const std::string text = TBaseTransport::PropsToStr(test::TftpProps({.Host = "h",
                                                                       .Port = 69,
                                                                       .ReadTimeoutMs = 4000,
                                                                       .ProxyHost = "p",
                                                                       .ProxyPort = 1080,
                                                                       .ProxyUser = "user",
                                                                       .ProxyPassword = "pw-9731"}));
  // The password text must not appear anywhere in the logged array.
  EXPECT_EQ(text.find("pw-9731"), std::string::npos) << text;
  // The user stays readable, with "***" where the password stood.
  EXPECT_NE(text.find("user, ***"), std::string::npos) << text;
  // Other kinds of arrays are shown whole.
  EXPECT_EQ(TBaseTransport::PropsToStr(
                TVariant::Array({TVariant(0), TVariant("a"), TVariant(1), TVariant(2), TVariant(3),
                                 TVariant(4), TVariant(5), TVariant(6), TVariant("shown")})),
            "0, a, 1, 2, 3, 4, 5, 6, shown");
}

TEST(TftpTransport, FactorySharesArraysDifferingOnlyInProxySettings) {
  // CreateTransportInplace returns an existing link's ID when CompareProps matches, so the second
  // call below returns the same id.
  const int32_t id =
      ServerFactory()->CreateTransportInplace(test::TftpProps({.Host = "127.0.0.1", .Port = 6969}));
  ASSERT_NE(id, kNoID);
  EXPECT_EQ(ServerFactory()->GetTransport(id)->GetTransportType(), ttTFTP);
  EXPECT_EQ(ServerFactory()->CreateTransportInplace(test::TftpProps({.Host = "127.0.0.1",
                                                                     .Port = 6969,
                                                                     .ReadTimeoutMs = 100,
                                                                     .ProxyHost = "127.0.0.1",
                                                                     .ProxyPort = 1080,
                                                                     .ProxyUser = "u",
                                                                     .ProxyPassword = "p"})),
            id);
  const int32_t other =
      ServerFactory()->CreateTransportInplace(test::TftpProps({.Host = "127.0.0.1", .Port = 6970}));
  EXPECT_NE(other, id);
  // Two creations of id need two releases; the link is destroyed only after the last one.
  ServerFactory()->ReleaseTransport(id);
  ServerFactory()->ReleaseTransport(id);
  ServerFactory()->ReleaseTransport(other);
  // Destruction happens on the factory's worker, so the test waits for it to go idle before
  // checking.
  ASSERT_TRUE(ServerFactory()->WaitIdle(10000));
  EXPECT_EQ(ServerFactory()->GetTransport(id), nullptr);
}

// One RunTask call: request bytes, scripted reply, whether the task waits for an answer, the
// expected result, LastAnswer and the logged error text.
struct RunCase {
  const char* name;
  Bytes request;
  Bytes reply;
  bool waitForAnswer;
  bool ok;
  Bytes answer;
  const char* logged;  // the transport error line's text, nullptr when none
  int timeoutMs = 3000;
};

TEST(TftpTransport, RunTaskAnswersAndFailures) {
  // With waitForAnswer false the reply is still parsed, so a wrong block number makes RunTask fail
  // and log, yet LastAnswer stays empty even for good data. A 0-byte request is sent as the file
  // name "=".
  const RunCase cases[] = {
      {"answer", {1, 3, 0, 0, 0, 1}, {0, 3, 0, 1, 1, 3, 2, 0, 7}, true, true, {1, 3, 2, 0, 7}, nullptr},
      {"0-byte request, empty answer", {}, {0, 3, 0, 1}, true, true, {}, nullptr},
      {"reply checked but not handed back", {1, 6}, {0, 3, 0, 1, 9, 9}, false, true, {}, nullptr},
      {"reply checked without an answer awaited",
       {1, 6},
       {0, 3, 0, 2},
       false,
       false,
       {},
       "Wrong packet number 2"},
      {"error packet", {1}, {0, 5, 0, 0, 0}, true, false, {}, "Error"},
      {"silence", {2}, {}, true, false, {}, "TFTP timeout", 300},
  };
  // One transport serves all cases, so each case also checks that LastAnswer holds only its own
  // task's answer.
  TTrivialFTPTransport t;
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice device(c.reply);
    TTrivialFTPTransportTask* task =
        test::MakeTransportTask<TTrivialFTPTransportTask>(t, c.request, c.waitForAnswer);
    CopySettings(task, "127.0.0.1", device.Port(), c.timeoutMs);
    // RunTask runs on the test thread and reports success or failure through its return value.
    EXPECT_EQ(t.RunTask(task), c.ok);
    const std::string answer = t.LastAnswer();
    EXPECT_EQ(Bytes(answer.begin(), answer.end()), c.answer);
    // The expected file name is derived from each case's request bytes.
    const std::string file = TftpRequestFileName(c.request.data(), c.request.size());
    EXPECT_EQ(device.Request(), TftpReadRequest(file, "octet"));
    if (c.logged) {
      // The error line carries the transport's ID, which ties it to this transport and not to
      // another one logging at the same time.
      const std::string line = "Ошибка в транспорте " + std::to_string(t.GetID()) + ": " + c.logged + "\n";
      EXPECT_NE(LogText().find(line), std::string::npos) << LogText();
    }
    // Tasks are released through the factory rather than deleted here.
    ServerFactory()->DestroyGarbage(task);
  }
}

}  // namespace
}  // namespace kavrin
