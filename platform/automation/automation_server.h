// The automation server: class objects, sessions, dispatch of calls, events and endpoints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/automation/automation_object.h"

namespace kavrin::automation {

// A creatable class: made by CreateObject with its CLSID or ProgID.
struct TClassInfo {
  std::string Clsid;   // "3D6DF5DA-..." (braces and case do not matter)
  std::string ProgID;  // "KavrinSrv.AnyTransport"
  std::function<std::shared_ptr<TAutomationObject>()> Create;
};

// The remote endpoint: off unless enabled, and then TLS with a client token only.
struct TRemoteEndpointOptions {
  bool Enabled = false;
  std::string Address;   // "host:port"; port 0 picks a free one (see RemotePort)
  std::string CertFile;  // PEM certificate chain of the server
  std::string KeyFile;   // PEM private key
  std::string Token;     // clients send it as "authorization: Bearer <token>"; never logged
};

struct TServerOptions {
  std::string LocalEndpoint;  // empty: ResolveLocalEndpoint()
  TRemoteEndpointOptions Remote;
  // Events waiting for one session; a session that lets more pile up is treated as a dead client.
  size_t EventQueueLimit = 10000;
  // Open sessions; each holds its objects, event queue and connection. A client opening one more is
  // refused (and logged).
  size_t MaxSessions = kDefaultMaxSessions;
  // Largest request one call may carry, in bytes. The largest value a member uses is a frame's worth of
  // registers or coils, a few kilobytes on the wire.
  size_t MaxCallBytes = kDefaultMaxCallBytes;
  // Calls decoded and run at once; further calls wait for a free place.
  size_t MaxConcurrentCalls = kDefaultMaxConcurrentCalls;

  static constexpr size_t kDefaultMaxSessions = 256;
  static constexpr size_t kDefaultMaxCallBytes = 64 * 1024;
  static constexpr size_t kDefaultMaxConcurrentCalls = 32;
};

// The automation settings of the server's settings file: [Automation] EventQueueLimit (default 10000),
// MaxSessions (default 256);
// [Remote] Enabled (0/1, default 0), Address ("host:port"), CertFile, KeyFile, TokenFile (a file, readable
// by its owner only, whose first line is the client token; the token is never in the settings file nor
// in a log line). The local endpoint is not a setting (see ResolveLocalEndpoint). Throws
// std::runtime_error when the remote endpoint is enabled and its token file is unreadable or readable
// by others.
TServerOptions LoadServerOptions(const std::string& iniFileName);
// The same, but a remote endpoint that cannot open is switched off and remoteProblem says why (empty
// when there is none); every other setting still applies.
TServerOptions LoadServerOptions(const std::string& iniFileName, std::string& remoteProblem);

// Log output: ordinary lines and debug lines (the server shell routes them to the log keeper).
using TAutomationLog = std::function<void(const std::string& text, bool debug)>;

class TAutomationServer {
 public:
  TAutomationServer();
  ~TAutomationServer();  // Shutdown()
  TAutomationServer(const TAutomationServer&) = delete;
  TAutomationServer& operator=(const TAutomationServer&) = delete;

  // Before Start.
  void RegisterClass(TClassInfo info);
  void SetLogger(TAutomationLog log);
  // Called (on a runtime thread) each time the number of live objects falls to 0.
  void SetOnLastRelease(std::function<void()> callback);
  // Called by Shutdown once new sessions are refused, before it waits for the calls in progress: the
  // host ends the calls that would otherwise wait on for a device (the wait would hold up the
  // shut-down as long as it lasts).
  void SetOnStopping(std::function<void()> callback);

  // Binds the endpoints and starts serving; throws std::runtime_error with a readable text when the
  // local endpoint cannot serve. A remote endpoint that cannot (no token or address, unreadable or
  // non-PEM certificate or key, address in use) stays closed with a log line; local clients are served.
  void Start(const TServerOptions& options);
  // Ends every session (their objects are disconnected as for dead clients), stops serving, removes
  // the socket. Idempotent.
  void Shutdown();

  std::string LocalEndpoint() const;
  int RemotePort() const;  // 0 when the remote endpoint is off
  size_t ObjectCount() const;
  size_t SessionCount() const;

 private:
  class TImpl;
  std::shared_ptr<TImpl> impl_;
};

}  // namespace kavrin::automation
