// Where the server listens and how a client finds or starts it; shared by the server and its clients.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kavrin::automation {

// An endpoint as users write it, in the form gRPC takes: "unix:<path>" stays, a bare path (no ':') is
// the Unix socket at that path, "host:port" stays (TCP).
std::string NormalizeEndpoint(const std::string& text);

// "unix:<path>": $KAVRIN_ENDPOINT (normalized) if set, else $XDG_RUNTIME_DIR/kavrinsrv.sock, else
// /tmp/kavrinsrv-<uid>/kavrinsrv.sock.
std::string ResolveLocalEndpoint();

// The socket path of a "unix:" endpoint ("unix:///p" and "unix:/p" both give "/p"); empty otherwise.
std::string SocketPathOf(const std::string& endpoint);

// Makes the socket's folder (0700 when created here; the folder under /tmp must be ours and is set to
// 0700), removes a stale socket file. Throws std::runtime_error when a server already answers there
// or the folder cannot be made safe.
void PrepareLocalEndpoint(const std::string& endpoint);
// A client's check before it connects: a socket in a folder under /tmp is used only when the folder is
// this user's and closed to others, as the server makes it. std::runtime_error with the reason otherwise.
void CheckLocalEndpointOwner(const std::string& endpoint);

// True when something accepts connections on the "unix:" endpoint.
bool LocalEndpointAlive(const std::string& endpoint);

// Waits up to timeoutMs for the endpoint to accept connections.
bool WaitForLocalEndpoint(const std::string& endpoint, uint32_t timeoutMs);

// The registration file (written by /RegServer, deleted by /UnregServer) in the server's data folder.
struct TRegistration {
  std::string Program;   // absolute path of the server program
  std::string Endpoint;  // its local endpoint
};
std::string RegistrationFileName();
void WriteRegistration(const TRegistration& reg);  // throws std::runtime_error
bool ReadRegistration(TRegistration& reg);         // false when absent or unreadable
bool RemoveRegistration();                         // true when it is gone afterwards

// Starts program with args (no shell) as a detached process; the endpoint it is to use is passed in
// KAVRIN_ENDPOINT. Returns the process ID; throws std::runtime_error on failure.
pid_t StartServerProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& endpoint);

}  // namespace kavrin::automation
