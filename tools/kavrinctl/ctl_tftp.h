// kavrinctl's TFTP link: its options, the proxy password (from a file or the environment, never from
// the command line) and the transport property array.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/variant.h"

namespace kavrin::ctl {

struct TCtlOptions;

// Environment variable read for the proxy password when no --proxy-password-file is given.
constexpr const char* kProxyPasswordEnv = "KAVRIN_PROXY_PASSWORD";

struct TCtlTftpOptions {
  std::string host;
  int udpPort = 69;
  int readTimeoutMs = 4000;
  std::string proxyHost;  // empty: no proxy
  int proxyPort = 0;
  std::string proxyUser;
  std::string proxyPasswordFile;
  std::string proxyPassword;  // read by FinishTftpOptions; never printed
};

// Takes option a (with its value through value()) when it is one of the TFTP link's options; false
// when it is not. EUsageError for a bad value.
bool ParseTftpOption(const std::string& a, const std::function<const std::string&(const std::string&)>& value,
                     TCtlOptions& o);

// After the whole command line: checks the TFTP options against the transport and reads the proxy
// password (file, else $KAVRIN_PROXY_PASSWORD). EUsageError when something is missing or unreadable.
void FinishTftpOptions(TCtlOptions& o);

// The TFTP transport property array.
TVariant BuildTftpTransportProps(const TCtlOptions& o);

// How long one exchange may take the link before its answer (or its failure) is due, ms.
int AnswerWaitMs(const TCtlOptions& o);

// What the link is called in messages: the serial port, or HOST:PORT of a TFTP device.
std::string LinkName(const TCtlOptions& o);

}  // namespace kavrin::ctl
