/*
 * Parses and checks the TFTP link's options, then turns them into the transport property array,
 * the link's name and its answer wait. ParseTftpOption takes one option at a time while the
 * command line is read and stores the raw values in o.tftp. FinishTftpOptions runs once everything
 * is read: it rejects combinations that do not fit the transport and only then fills proxyPassword
 * from the file or the environment. BuildTftpTransportProps, LinkName and AnswerWaitMs read the
 * finished options, so they come after it.
 */
#include "tools/kavrinctl/ctl_tftp.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/kavrinctl/ctl_request.h"

namespace kavrin::ctl {

namespace {

// errno is reset and the end pointer checked, so empty text, trailing characters such as "69x",
// overflow and values outside 1..65535 all fail with the option named by what.
int ParsePort(const std::string& text, const std::string& what) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || *end != '\0' || v < 1 || v > 65535)
    throw EUsageError(fmt::format("{} must be a port number 1..65535, got '{}'", what, text));
  return static_cast<int>(v);
}

// "HOST:PORT" or "[V6]:PORT".
void SplitProxy(const std::string& text, std::string& host, int& port) {
  size_t colon;
  // A bracketed host is an IPv6 literal whose own colons must not be split: "[::1]:1080" gives
  // host "::1" and port text "1080"; the ']' must be followed directly by ':'.
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      throw EUsageError(fmt::format("--proxy expects HOST:PORT or [IPV6]:PORT, got '{}'", text));
    host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    // Without brackets exactly one colon is allowed, so an unbracketed "::1:1080" is refused
    // instead of being split at its last colon.
    colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon)
      throw EUsageError(fmt::format("--proxy expects HOST:PORT or [IPV6]:PORT, got '{}'", text));
    host = text.substr(0, colon);
  }
  // "[]:1080" and ":1080" leave the host empty.
  if (host.empty()) throw EUsageError(fmt::format("--proxy expects HOST:PORT, got '{}'", text));
  port = ParsePort(text.substr(colon + 1), "--proxy port");
}

std::string ReadPasswordFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw EUsageError(fmt::format("cannot read --proxy-password-file {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  std::string password = text.str();
  // The line end an editor leaves is not part of the password.
  if (!password.empty() && password.back() == '\n') password.pop_back();
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

}  // namespace

// value(a) fetches the option's argument; false lets the caller try its other options on a.
bool ParseTftpOption(const std::string& a, const std::function<const std::string&(const std::string&)>& value,
                     TCtlOptions& o) {
  TCtlTftpOptions& t = o.tftp;
  if (a == "--host") {
    t.host = value(a);
    if (t.host.empty()) throw EUsageError("--host must not be empty");
  } else if (a == "--udp-port") {
    t.udpPort = ParsePort(value(a), "--udp-port");
  } else if (a == "--proxy") {
    SplitProxy(value(a), t.proxyHost, t.proxyPort);
  } else if (a == "--proxy-user") {
    t.proxyUser = value(a);
  } else if (a == "--proxy-password-file") {
    t.proxyPasswordFile = value(a);
  } else if (a == "--proxy-password" || a.rfind("--proxy-password=", 0) == 0) {
    // Other users see a process's command line.
    throw EUsageError(
        fmt::format("--proxy-password is not taken on the command line; use --proxy-password-file "
                    "FILE or the environment variable {}",
                    kProxyPasswordEnv));
  } else {
    return false;
  }
  return true;
}

void FinishTftpOptions(TCtlOptions& o) {
  TCtlTftpOptions& t = o.tftp;
  // Any TFTP string option set without --transport tftp is an error.
  if (o.transport != "tftp") {
    if (!t.host.empty() || !t.proxyHost.empty() || !t.proxyUser.empty() || !t.proxyPasswordFile.empty())
      throw EUsageError("--host, --udp-port and the --proxy options need --transport tftp");
    return;
  }
  if (t.host.empty()) throw EUsageError("--host is required with --transport tftp");
  if (t.proxyHost.empty()) {
    if (!t.proxyUser.empty() || !t.proxyPasswordFile.empty())
      throw EUsageError("--proxy-user and --proxy-password-file need --proxy HOST:PORT");
    return;
  }
  // A proxy without a user is used unauthenticated; a password file alone is refused.
  if (t.proxyUser.empty()) {
    if (!t.proxyPasswordFile.empty()) throw EUsageError("--proxy-password-file needs --proxy-user");
    return;  // a proxy that asks for no authentication
  }
  // The file takes precedence over the environment; an empty result from either is refused below,
  // so a proxy user always comes with a nonempty password.
  if (!t.proxyPasswordFile.empty()) {
    t.proxyPassword = ReadPasswordFile(t.proxyPasswordFile);
  } else if (const char* env = std::getenv(kProxyPasswordEnv)) {
    t.proxyPassword = env;
  }
  if (t.proxyPassword.empty())
    throw EUsageError(
        fmt::format("--proxy-user needs a password: --proxy-password-file FILE or {}", kProxyPasswordEnv));
}

// Elements in order: kind 3, host, UDP port, read timeout, proxy flag (true when a proxy host is
// set), proxy host, proxy port, user, password.
TVariant BuildTftpTransportProps(const TCtlOptions& o) {
  const TCtlTftpOptions& t = o.tftp;
  return TVariant::Array({TVariant(int32_t{3}), TVariant(t.host), TVariant(int32_t{t.udpPort}),
                          TVariant(int32_t{t.readTimeoutMs}), TVariant(!t.proxyHost.empty()),
                          TVariant(t.proxyHost), TVariant(int32_t{t.proxyPort}), TVariant(t.proxyUser),
                          TVariant(t.proxyPassword)});
}

std::string LinkName(const TCtlOptions& o) {
  if (o.transport == "tftp") return fmt::format("{}:{}", o.tftp.host, o.tftp.udpPort);
  if (o.transport == "usb") return UsbLinkName(o);
  return o.port;
}

}  // namespace kavrin::ctl

namespace kavrin::ctl {

int AnswerWaitMs(const TCtlOptions& o) {
  if (o.transport != "tftp") return o.answerDelayMs;
  // The reply wait, and with a proxy its connection, greeting, authentication and association steps.
  const int step = std::max(o.tftp.readTimeoutMs, 1000);
  // Example: readTimeoutMs 4000 with a proxy gives 4000 + 4*4000 = 20000 ms; with 500 the step is
  // raised to 1000, so 500 + 4000 = 4500 ms; without a proxy it is the read timeout alone.
  return o.tftp.proxyHost.empty() ? o.tftp.readTimeoutMs : o.tftp.readTimeoutMs + 4 * step;
}

}  // namespace kavrin::ctl
