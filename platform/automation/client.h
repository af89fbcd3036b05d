// Client side of the automation interface: connecting to the server, objects, typed wrappers, events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/automation/automation_error.h"
#include "platform/automation/automation_object.h"
#include "platform/variant.h"

namespace kavrin::automation {

class TAutoObject;

// The reason SetOnDisconnected's handler gets when the server ended the session in order.
inline constexpr const char* kSessionEndedByServer = "the server ended the session";

struct TRemoteConnectOptions {
  std::string CaFile;      // PEM of the certificate authority that signed the server's certificate
  std::string Token;       // the server's client token
  std::string TargetName;  // name to check the certificate against when it differs from the host
};

// One session with the server. Events of every object of the session are delivered, in order, on one
// thread of this library; handlers must not block for long (pass them on to the thread that needs them).
// Every failed call raises EAutomationError with the server's text.
class TClientConnection : public std::enable_shared_from_this<TClientConnection> {
 public:
  // The running server at endpoint (empty: the local endpoint); EAutomationError when none answers.
  static std::shared_ptr<TClientConnection> ConnectRunning(const std::string& endpoint = {});
  // Starts the registered server program with -Embedding on the endpoint (empty: the registered one,
  // else the local one) and waits up to timeoutMs for it.
  static std::shared_ptr<TClientConnection> ConnectNew(const std::string& endpoint = {},
                                                       uint32_t timeoutMs = 5000);
  // The running server if one answers, else a new one as ConnectNew.
  static std::shared_ptr<TClientConnection> ConnectRunningOrNew(const std::string& endpoint = {},
                                                                uint32_t timeoutMs = 5000);
  // A server on another machine: "host:port", TLS and the client token.
  static std::shared_ptr<TClientConnection> ConnectRemote(const std::string& hostPort,
                                                          const TRemoteConnectOptions& options);

  ~TClientConnection();
  TClientConnection(const TClientConnection&) = delete;
  TClientConnection& operator=(const TClientConnection&) = delete;

  // Creates an object by CLSID ("{...}" or bare) or ProgID ("KavrinSrv.AnyMaster").
  std::shared_ptr<TAutoObject> CreateObject(const std::string& clsidOrProgId);

  // Ends the session: the server disconnects every object still held by it. Idempotent.
  void Close();
  bool Connected() const;
  // Called once on the event thread when the session ends from the server side or the link is lost.
  void SetOnDisconnected(std::function<void(const std::string& reason)> handler);
  // Events the server numbered but this session never received (0 while delivery is complete).
  uint64_t EventGaps() const;

  class TImpl;

 private:
  explicit TClientConnection(std::shared_ptr<TImpl> impl);
  std::shared_ptr<TImpl> impl_;
  friend class TAutoObject;
};

using TEventHandler = std::function<void(int32_t dispid, const std::vector<TVariant>& args)>;

// A server object held by this client. Released by Release() or on destruction.
class TAutoObject {
 public:
  ~TAutoObject();
  TAutoObject(const TAutoObject&) = delete;
  TAutoObject& operator=(const TAutoObject&) = delete;

  // Generic dispatch: args in table order; [out] parameters are written back into args.
  TVariant Invoke(int32_t dispid, TInvokeKind kind, std::vector<TVariant>& args, const std::string& iid = {});
  TVariant Call(int32_t dispid, std::vector<TVariant> args = {}, const std::string& iid = {});
  TVariant Get(int32_t dispid);
  void Put(int32_t dispid, const TVariant& value);

  // Subscribes the object's events (one sink per object: a second subscription anywhere is refused).
  void Advise(TEventHandler handler);
  void Unadvise();
  void Release();
  // Whether the object offers the interface ("{...}" or bare IID, any case). Raises EAutomationError
  // when the object or the server is gone.
  bool QueryInterface(const std::string& iid);

  uint64_t Handle() const { return handle_; }
  const std::string& Clsid() const { return clsid_; }

 private:
  friend class TClientConnection;
  TAutoObject(std::shared_ptr<TClientConnection::TImpl> conn, uint64_t handle, std::string clsid);
  std::shared_ptr<TClientConnection::TImpl> conn_;
  uint64_t handle_;
  std::string clsid_;
  bool released_ = false;  // guarded by the owner's use: one thread releases
};

// IClientsController of an AnyTransport or AnyMaster.
class TClientsControllerClient {
 public:
  explicit TClientsControllerClient(std::shared_ptr<TAutoObject> object) : object_(std::move(object)) {}
  void RegisterProcess(uint32_t processId);
  void UnregisterProcess(uint32_t processId);
  // Whether the object offers IClientsController at all.
  bool OffersClientsController();

 protected:
  std::shared_ptr<TAutoObject> object_;
};

// IServerStatistics of an AnyTransport or AnyMaster.
class TServerStatisticsClient {
 public:
  explicit TServerStatisticsClient(TAutoObject& object) : object_(object) {}
  // One JSON object per line and link (linkId -1: every link), or a readable table.
  std::string GetStatistics(int32_t linkId, bool table);

 private:
  TAutoObject& object_;
};

class TAnyTransportClient : public TClientsControllerClient {
 public:
  explicit TAnyTransportClient(const std::shared_ptr<TClientConnection>& connection);
  void SetProps(const TVariant& props);
  bool GetConnected();
  void SetConnected(bool value);
  int32_t GetID();
  void AddTask(const TVariant& task);
  // The link's last error text; empty when its latest exchange had none.
  std::string LastError();
  // OnStateChanged (AOldState, ANewState, AID) on the connection's event thread.
  void OnStateChanged(std::function<void(int32_t oldState, int32_t newState, int32_t id)> handler);
  TAutoObject& Object() { return *object_; }
  void Release() { object_->Release(); }
};

class TAnyMasterClient : public TClientsControllerClient {
 public:
  explicit TAnyMasterClient(const std::shared_ptr<TClientConnection>& connection);
  void AddTask(const TVariant& taskProps);
  void SetProps(const TVariant& props);
  void SetTransportID(int32_t id);
  void FreeTask(int32_t qid);
  void FreeAllTasks();
  // The exchange result array, or empty when the object has no transport.
  TVariant AddInplaceTask(const TVariant& taskProps, int32_t timeout = 0);
  // OnExchange (AExchValue) on the connection's event thread.
  void OnExchange(std::function<void(const TVariant& value)> handler);
  TAutoObject& Object() { return *object_; }
  void Release() { object_->Release(); }
};

}  // namespace kavrin::automation
