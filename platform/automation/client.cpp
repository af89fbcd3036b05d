/*
 * Client side of the automation server: connects a gRPC channel to a local Unix-socket endpoint
 * (starting the registered server when needed) or to a remote TLS endpoint, and opens one session
 * stream on it. TClientConnection::TImpl owns the channel, the session id and a reader thread that
 * turns stream messages into event callbacks. TAutoObject and the typed wrappers share that TImpl
 * and send unary calls stamped with the session id, so Open must finish before any call. Failed
 * calls and server errors reach callers as EAutomationError.
 */
#include "platform/automation/client.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/automation/endpoint.h"
#include "platform/automation/type_library.h"
#include "platform/automation/variant_codec.h"
#include "proto/kavrinsrv.grpc.pb.h"

namespace kavrin::automation {

namespace {

// An unauthenticated status (a wrong or missing token) becomes kEAccessDenied; every other
// transport failure becomes kRpcEServerUnavailable.
[[noreturn]] void ThrowStatus(const grpc::Status& st) {
  throw EAutomationError(
      fmt::format("The server is not reachable: {}", st.error_message()),
      st.error_code() == grpc::StatusCode::UNAUTHENTICATED ? kEAccessDenied : kRpcEServerUnavailable);
}

// The error the server put in its reply, with its own HRESULT and source kept.
[[noreturn]] void ThrowError(const kavrinsrv::AutomationError& e) {
  throw EAutomationError(e.description(), e.hresult(), e.source());
}

// Reads the whole file as bytes, for a PEM CA bundle; a file that cannot be opened is reported as
// access denied.
std::string ReadFile(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  if (!f) throw EAutomationError(fmt::format("Cannot read {}", name), kEAccessDenied);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

// Held by the TClientConnection and by every TAutoObject it created, so an object's handle and
// stub stay usable while any of them lives.
class TClientConnection::TImpl : public std::enable_shared_from_this<TClientConnection::TImpl> {
 public:
  TImpl(std::shared_ptr<grpc::Channel> channel, std::string token)
      : channel_(std::move(channel)),
        stub_(kavrinsrv::Automation::NewStub(channel_)),
        token_(std::move(token)) {}

  ~TImpl() { Close(); }

  // The server must answer first with an "opened" message carrying the session id; the reader
  // thread starts only after sessionId_ is set, so calls and events never see it empty.
  void Open() {
    kavrinsrv::OpenSessionRequest req;
    req.set_process_id(static_cast<uint32_t>(getpid()));
    req.set_client_name("kavrin client library");
    Prepare(streamCtx_);
    stream_ = stub_->OpenSession(&streamCtx_, req);
    kavrinsrv::SessionMessage first;
    if (!stream_->Read(&first) || !first.has_opened()) {
      grpc::Status st = stream_->Finish();
      // The stream ended cleanly without opening a session; it is still reported as unavailable so
      // the caller always gets an exception.
      if (st.ok()) st = grpc::Status(grpc::StatusCode::UNAVAILABLE, "no session");
      stream_.reset();
      ThrowStatus(st);
    }
    sessionId_ = first.opened().session_id();
    connected_ = true;
    reader_ = std::thread([this] { ReadLoop(); });
  }

  // Idempotent: closed_ is set under closeLock_ before the stream is cancelled, so the reader
  // thread sees byUs and does not report its own end as a disconnect.
  void Close() {
    std::thread reader;
    {
      std::lock_guard<std::mutex> g(closeLock_);
      if (closed_) return;
      closed_ = true;
      reader = std::move(reader_);
    }
    // Cancelling the stream makes the pending Read in ReadLoop return false, which ends the loop.
    if (stream_) streamCtx_.TryCancel();
    if (reader.joinable()) {
      // A thread cannot join itself, so Close called from an event handler detaches the reader
      // instead.
      if (reader.get_id() == std::this_thread::get_id())
        reader.detach();  // closed from an event handler: the loop ends by itself
      else
        reader.join();
    }
    connected_ = false;
  }

  // Local connections carry an empty token and send no authorization header; remote ones send it
  // on every call and on the session stream.
  void Prepare(grpc::ClientContext& ctx) const {
    if (!token_.empty()) ctx.AddMetadata("authorization", "Bearer " + token_);
  }

  // Every request names the session, so the server can tie objects and advises to this connection.
  template <typename Req>
  void Stamp(Req& req) const {
    req.set_session_id(sessionId_);
  }

  // One unary call of the session, with the token on its context.
  template <typename Req, typename Reply>
  grpc::Status Send(grpc::Status (kavrinsrv::Automation::Stub::*method)(grpc::ClientContext*, const Req&,
                                                                        Reply*),
                    const Req& req, Reply& reply) {
    // A fresh context per call, since a gRPC ClientContext serves one call only.
    grpc::ClientContext ctx;
    Prepare(ctx);
    return (stub_.get()->*method)(&ctx, req, &reply);
  }

  // A call that did not reach the server, or an error the server answered with, as EAutomationError.
  template <typename Reply>
  static void Check(const grpc::Status& st, const Reply& reply) {
    // The transport status is checked first: a failed call's reply is not read.
    if (!st.ok()) ThrowStatus(st);
    if (reply.has_error()) ThrowError(reply.error());
  }

  uint64_t Create(const std::string& what, std::string& clsid) {
    kavrinsrv::CreateObjectRequest req;
    Stamp(req);
    // A dot marks a ProgID such as "KavrinSrv.AnyTransport"; anything else is sent as a CLSID. The
    // server returns the class's CLSID and the object handle.
    if (what.find('.') != std::string::npos)
      req.set_prog_id(what);
    else
      req.set_clsid(what);
    kavrinsrv::CreateObjectReply reply;
    Check(Send(&kavrinsrv::Automation::Stub::CreateObject, req, reply), reply);
    clsid = reply.clsid();
    return reply.object();
  }

  TVariant Invoke(uint64_t handle, int32_t dispid, TInvokeKind kind, std::vector<TVariant>& args,
                  const std::string& iid) {
    kavrinsrv::InvokeRequest req;
    Stamp(req);
    req.set_object(handle);
    req.set_dispid(dispid);
    // The client enum is passed by its numeric value, so TInvokeKind and the wire InvokeKind must
    // keep the same numbers.
    req.set_kind(static_cast<kavrinsrv::InvokeKind>(static_cast<int32_t>(kind)));
    req.set_iid(iid);
    for (const auto& a : args) VariantToWire(a, req.add_args());
    kavrinsrv::InvokeReply reply;
    Check(Send(&kavrinsrv::Automation::Stub::Invoke, req, reply), reply);
    // By-reference arguments come back in order and overwrite the caller's values; extra reply
    // values are ignored and missing ones leave the caller's values as they were.
    for (int i = 0; i < reply.args_size() && i < static_cast<int>(args.size()); ++i)
      args[i] = VariantFromWire(reply.args(i));
    return VariantFromWire(reply.result());
  }

  void Advise(uint64_t handle, TEventHandler handler) {
    TEventHandler previous;
    {
      // Installed before the server accepts, so that no early event is missed; put back on refusal.
      std::lock_guard<std::mutex> g(handlersLock_);
      // One handler per object handle: a second Advise on the same object replaces the first.
      auto& slot = handlers_[handle];
      previous = std::move(slot);
      slot = std::move(handler);
    }
    kavrinsrv::AdviseRequest req;
    Stamp(req);
    req.set_object(handle);
    kavrinsrv::AdviseReply reply;
    const grpc::Status st = Send(&kavrinsrv::Automation::Stub::Advise, req, reply);
    if (!st.ok() || reply.has_error()) {
      {
        std::lock_guard<std::mutex> g(handlersLock_);
        if (previous)
          handlers_[handle] = std::move(previous);
        else
          handlers_.erase(handle);
      }
      // Rethrows the same failure after the previous handler is back.
      Check(st, reply);
    }
  }

  void Unadvise(uint64_t handle) {
    kavrinsrv::UnadviseRequest req;
    Stamp(req);
    req.set_object(handle);
    // The cookie is always 1, matching the single handler slot per object.
    req.set_cookie(1);
    kavrinsrv::StatusReply reply;
    const grpc::Status st = Send(&kavrinsrv::Automation::Stub::Unadvise, req, reply);
    {
      std::lock_guard<std::mutex> g(handlersLock_);
      // The handler is dropped even when the call fails, so no event reaches it afterwards.
      handlers_.erase(handle);
    }
    Check(st, reply);
  }

  void Release(uint64_t handle) {
    {
      // Dropped before the call so that events still arriving for the released handle are skipped.
      std::lock_guard<std::mutex> g(handlersLock_);
      handlers_.erase(handle);
    }
    kavrinsrv::ReleaseRequest req;
    Stamp(req);
    req.set_object(handle);
    kavrinsrv::StatusReply reply;
    Check(Send(&kavrinsrv::Automation::Stub::Release, req, reply), reply);
  }

  bool QueryInterface(uint64_t handle, const std::string& iid) {
    kavrinsrv::QueryInterfaceRequest req;
    Stamp(req);
    req.set_object(handle);
    req.set_iid(iid);
    kavrinsrv::QueryInterfaceReply reply;
    Check(Send(&kavrinsrv::Automation::Stub::QueryInterface, req, reply), reply);
    return reply.offered();
  }

  bool Connected() const { return connected_; }
  uint64_t EventGaps() const { return gaps_.load(); }

  void SetOnDisconnected(std::function<void(const std::string&)> h) {
    std::lock_guard<std::mutex> g(handlersLock_);
    onDisconnected_ = std::move(h);
  }

 private:
  // Runs on the reader thread until the stream ends, by server, network or Close.
  void ReadLoop() {
    kavrinsrv::SessionMessage m;
    std::vector<TVariant> args;
    while (stream_->Read(&m)) {
      // Messages other than events, such as further session notices, are ignored here.
      if (!m.has_event()) continue;
      const auto& ev = m.event();
      // Sequences are expected to rise by one from 1. Example: last 4, received 7: events 5 and 6
      // were lost and gaps grows by 2.
      if (ev.sequence() != lastSequence_ + 1) gaps_ += ev.sequence() - lastSequence_ - 1;
      lastSequence_ = ev.sequence();
      TEventHandler handler;
      {
        std::lock_guard<std::mutex> g(handlersLock_);
        auto it = handlers_.find(ev.object());
        // The handler is copied under the lock and called outside it, so it may call Advise,
        // Release or Close without deadlocking.
        if (it != handlers_.end()) handler = it->second;
      }
      if (!handler) continue;
      args.clear();
      try {
        for (const auto& a : ev.args()) args.push_back(VariantFromWire(a));
        handler(ev.dispid(), args);
      } catch (...) {
        // A failing handler must not end the session's event delivery.
      }
    }
    grpc::Status st = stream_->Finish();
    connected_ = false;
    std::function<void(const std::string&)> h;
    {
      std::lock_guard<std::mutex> g(handlersLock_);
      h = onDisconnected_;
    }
    bool byUs;
    {
      std::lock_guard<std::mutex> g(closeLock_);
      byUs = closed_;
    }
    // Reported only when the session ended without Close; a clean server-side end gets
    // kSessionEndedByServer, otherwise the gRPC error text.
    if (h && !byUs) h(st.ok() ? std::string(kSessionEndedByServer) : st.error_message());
  }

  // Kept for the stub's lifetime.
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<kavrinsrv::Automation::Stub> stub_;
  const std::string token_;  // sent with each call; never logged
  std::string sessionId_;    // written once by Open before any other use
  // The session stream's own context; Close cancels the stream through it.
  grpc::ClientContext streamCtx_;
  std::unique_ptr<grpc::ClientReader<kavrinsrv::SessionMessage>> stream_;  // written once by Open
  std::thread reader_;                                                     // guarded by closeLock_
  std::mutex closeLock_;
  bool closed_ = false;  // guarded by closeLock_
  std::atomic<bool> connected_{false};
  uint64_t lastSequence_ = 0;  // the reader thread's own
  std::atomic<uint64_t> gaps_{0};
  std::mutex handlersLock_;
  std::map<uint64_t, TEventHandler> handlers_;              // guarded by handlersLock_
  std::function<void(const std::string&)> onDisconnected_;  // guarded by handlersLock_
};

// ---- TClientConnection ----

namespace {

// Any failure of the ownership check becomes an access-denied EAutomationError.
void RequireOwnEndpoint(const std::string& endpoint) {
  try {
    CheckLocalEndpointOwner(endpoint);
  } catch (const std::exception& e) {
    throw EAutomationError(e.what(), kEAccessDenied);
  }
}

// Channel settings of every connection. gRPC's bandwidth probe measures the session stream's few hundred
// bytes a second and shrinks the receive window to match, after which the client sends a window update
// (and now and then a probe ping) for each event it reads: the server wakes for every one of them. The
// calls and events are small, so the default window is plenty and the probe is left off.
grpc::ChannelArguments ConnectionArguments() {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  return args;
}

}  // namespace

TClientConnection::TClientConnection(std::shared_ptr<TImpl> impl) : impl_(std::move(impl)) {}
// Ends the session, but objects created from it keep the shared TImpl alive.
TClientConnection::~TClientConnection() {
  impl_->Close();
}

std::shared_ptr<TClientConnection> TClientConnection::ConnectRunning(const std::string& endpoint) {
  // An empty endpoint means the default local one.
  const std::string ep = endpoint.empty() ? ResolveLocalEndpoint() : endpoint;
  RequireOwnEndpoint(ep);
  // Socket endpoints are probed first so a stopped server gives a plain "not running" error; other
  // endpoint kinds skip the probe.
  if (!SocketPathOf(ep).empty() && !LocalEndpointAlive(ep))
    throw EAutomationError(fmt::format("No server is running at {}", ep), kRpcEServerUnavailable);
  // Local connections use no TLS and no token.
  auto impl = std::make_shared<TImpl>(
      grpc::CreateCustomChannel(ep, grpc::InsecureChannelCredentials(), ConnectionArguments()),
      std::string());
  impl->Open();
  return std::shared_ptr<TClientConnection>(new TClientConnection(std::move(impl)));
}

// Starts the registered server program with "-Embedding" on a Unix socket, waits up to timeoutMs
// for it to answer, then connects as to a running server.
std::shared_ptr<TClientConnection> TClientConnection::ConnectNew(const std::string& endpoint,
                                                                 uint32_t timeoutMs) {
  TRegistration reg;
  if (!ReadRegistration(reg))
    throw EAutomationError(fmt::format("The server is not registered (no {}); run it once with /RegServer",
                                       RegistrationFileName()),
                           kClassENotRegistered);
  std::string ep = endpoint;
  // The endpoint is chosen in order: the argument, the registered one, the resolved default.
  if (ep.empty()) ep = reg.Endpoint.empty() ? ResolveLocalEndpoint() : reg.Endpoint;
  // A server started here listens on a Unix socket only: waiting for it on another kind would be in vain.
  if (SocketPathOf(ep).empty())
    throw EAutomationError(
        fmt::format("Not a local endpoint: {} (a server is started on demand on a Unix socket only)", ep),
        kRpcEServerUnavailable);
  RequireOwnEndpoint(ep);
  try {
    StartServerProcess(reg.Program, {"-Embedding"}, ep);
  } catch (const std::exception& e) {
    throw EAutomationError(e.what(), kRpcEServerUnavailable);
  }
  if (!WaitForLocalEndpoint(ep, timeoutMs))
    throw EAutomationError(
        fmt::format("The server {} did not answer at {} within {} ms", reg.Program, ep, timeoutMs),
        kRpcEServerUnavailable);
  return ConnectRunning(ep);
}

// Connects to a server already answering at the endpoint, otherwise starts one; the default
// endpoint prefers the registered one.
std::shared_ptr<TClientConnection> TClientConnection::ConnectRunningOrNew(const std::string& endpoint,
                                                                          uint32_t timeoutMs) {
  std::string ep = endpoint;
  if (ep.empty()) {
    TRegistration reg;
    ep = ReadRegistration(reg) && !reg.Endpoint.empty() ? reg.Endpoint : ResolveLocalEndpoint();
  }
  RequireOwnEndpoint(ep);
  if (LocalEndpointAlive(ep)) return ConnectRunning(ep);
  return ConnectNew(ep, timeoutMs);
}

std::shared_ptr<TClientConnection> TClientConnection::ConnectRemote(const std::string& hostPort,
                                                                    const TRemoteConnectOptions& options) {
  // The token is required here, whereas local connections send none.
  if (options.Token.empty())
    throw EAutomationError("A remote connection needs the client token", kEAccessDenied);
  grpc::SslCredentialsOptions ssl;
  // Without a CA file gRPC's default root certificates check the server.
  if (!options.CaFile.empty()) ssl.pem_root_certs = ReadFile(options.CaFile);
  grpc::ChannelArguments args = ConnectionArguments();
  // Lets the server certificate be checked against a name other than the host in hostPort.
  if (!options.TargetName.empty()) args.SetSslTargetNameOverride(options.TargetName);
  auto channel = grpc::CreateCustomChannel(hostPort, grpc::SslCredentials(ssl), args);
  auto impl = std::make_shared<TImpl>(std::move(channel), options.Token);
  impl->Open();
  return std::shared_ptr<TClientConnection>(new TClientConnection(std::move(impl)));
}

// The object shares this connection's TImpl, so its calls use the same session.
std::shared_ptr<TAutoObject> TClientConnection::CreateObject(const std::string& clsidOrProgId) {
  std::string clsid;
  uint64_t handle = impl_->Create(clsidOrProgId, clsid);
  return std::shared_ptr<TAutoObject>(new TAutoObject(impl_, handle, clsid));
}

void TClientConnection::Close() {
  impl_->Close();
}
bool TClientConnection::Connected() const {
  return impl_->Connected();
}
uint64_t TClientConnection::EventGaps() const {
  return impl_->EventGaps();
}
void TClientConnection::SetOnDisconnected(std::function<void(const std::string&)> handler) {
  impl_->SetOnDisconnected(std::move(handler));
}

// ---- TAutoObject ----

TAutoObject::TAutoObject(std::shared_ptr<TClientConnection::TImpl> conn, uint64_t handle, std::string clsid)
    : conn_(std::move(conn)), handle_(handle), clsid_(std::move(clsid)) {}

// Release errors are swallowed because a destructor must not throw.
TAutoObject::~TAutoObject() {
  try {
    Release();
  } catch (...) {
    // The server or the session is gone: it has dropped the object itself.
  }
}

TVariant TAutoObject::Invoke(int32_t dispid, TInvokeKind kind, std::vector<TVariant>& args,
                             const std::string& iid) {
  // Checked locally: a released handle is never sent to the server.
  if (released_) throw EAutomationError("The object has been released", kRpcEDisconnected);
  return conn_->Invoke(handle_, dispid, kind, args, iid);
}

// Arguments are taken by value, so out-values the server writes back are discarded.
TVariant TAutoObject::Call(int32_t dispid, std::vector<TVariant> args, const std::string& iid) {
  return Invoke(dispid, TInvokeKind::Method, args, iid);
}

TVariant TAutoObject::Get(int32_t dispid) {
  std::vector<TVariant> args;
  return Invoke(dispid, TInvokeKind::PropertyGet, args);
}

void TAutoObject::Put(int32_t dispid, const TVariant& value) {
  std::vector<TVariant> args{value};
  Invoke(dispid, TInvokeKind::PropertyPut, args);
}

void TAutoObject::Advise(TEventHandler handler) {
  conn_->Advise(handle_, std::move(handler));
}
void TAutoObject::Unadvise() {
  conn_->Unadvise(handle_);
}

// Idempotent; released_ is set before the call, so a failed Release is not retried by the
// destructor.
void TAutoObject::Release() {
  if (released_) return;
  released_ = true;
  conn_->Release(handle_);
}

bool TAutoObject::QueryInterface(const std::string& iid) {
  if (released_) throw EAutomationError("The object has been released", kRpcEDisconnected);
  return conn_->QueryInterface(handle_, iid);
}

// ---- typed wrappers ----

void TClientsControllerClient::RegisterProcess(uint32_t processId) {
  // Sent with the IClientsController interface id, unlike the transport and master calls, which
  // leave the interface id to its default.
  object_->Call(kavrinsrv::IClientsController::RegisterProcess, {TVariant(processId)},
                kIidIClientsController);
}

void TClientsControllerClient::UnregisterProcess(uint32_t processId) {
  object_->Call(kavrinsrv::IClientsController::UnregisterProcess, {TVariant(processId)},
                kIidIClientsController);
}

// True when the server reports that the object offers IClientsController.
bool TClientsControllerClient::OffersClientsController() {
  return object_->QueryInterface(kIidIClientsController);
}

std::string TServerStatisticsClient::GetStatistics(int32_t linkId, bool table) {
  return object_
      .Call(kavrinsrv::IServerStatistics::GetStatistics, {TVariant(linkId), TVariant(table)},
            kIidIServerStatistics)
      .ToString();
}

// Creates the server object by class id; the session must already be open.
TAnyTransportClient::TAnyTransportClient(const std::shared_ptr<TClientConnection>& connection)
    : TClientsControllerClient(connection->CreateObject(kClsidAnyTransport)) {}

void TAnyTransportClient::SetProps(const TVariant& props) {
  object_->Call(kavrinsrv::IAnyTransport::SetProps, {props});
}
bool TAnyTransportClient::GetConnected() {
  return object_->Get(kavrinsrv::IAnyTransport::Connected).ToBool();
}
void TAnyTransportClient::SetConnected(bool value) {
  object_->Put(kavrinsrv::IAnyTransport::Connected, TVariant(value));
}

// The single argument is by-reference: the server writes the id into it. If the reply carries no
// argument back, -1 is returned.
int32_t TAnyTransportClient::GetID() {
  std::vector<TVariant> args{TVariant(int32_t{-1})};
  object_->Invoke(kavrinsrv::IAnyTransport::GetID, TInvokeKind::Method, args);
  return args[0].ToInt32();
}

void TAnyTransportClient::AddTask(const TVariant& task) {
  object_->Call(kavrinsrv::IAnyTransport::AddTask, {task});
}

std::string TAnyTransportClient::LastError() {
  return object_->Get(kavrinsrv::IAnyTransport::LastError).ToString();
}

void TAnyTransportClient::OnStateChanged(std::function<void(int32_t, int32_t, int32_t)> handler) {
  // Replaces any other handler advised on this object; other event ids and events with fewer than
  // three arguments are ignored.
  object_->Advise([handler = std::move(handler)](int32_t dispid, const std::vector<TVariant>& args) {
    if (dispid == kavrinsrv::IAnyTransportEvents::OnStateChanged && args.size() >= 3)
      handler(args[0].ToInt32(), args[1].ToInt32(), args[2].ToInt32());
  });
}

TAnyMasterClient::TAnyMasterClient(const std::shared_ptr<TClientConnection>& connection)
    : TClientsControllerClient(connection->CreateObject(kClsidAnyMaster)) {}

void TAnyMasterClient::AddTask(const TVariant& taskProps) {
  object_->Call(kavrinsrv::IAnyMaster::AddTask, {taskProps});
}
void TAnyMasterClient::SetProps(const TVariant& props) {
  object_->Call(kavrinsrv::IAnyMaster::SetProps, {props});
}
void TAnyMasterClient::SetTransportID(int32_t id) {
  object_->Call(kavrinsrv::IAnyMaster::SetTransportID, {TVariant(id)});
}
void TAnyMasterClient::FreeTask(int32_t qid) {
  object_->Call(kavrinsrv::IAnyMaster::FreeTask, {TVariant(qid)});
}
void TAnyMasterClient::FreeAllTasks() {
  object_->Call(kavrinsrv::IAnyMaster::FreeAllTasks);
}

// The second argument is an out slot for the result. Example: args {taskProps, empty, timeout} go
// out, the server fills slot 1, and that value is returned; it stays empty if the reply carries
// fewer than two arguments.
TVariant TAnyMasterClient::AddInplaceTask(const TVariant& taskProps, int32_t timeout) {
  std::vector<TVariant> args{taskProps, TVariant(), TVariant(timeout)};
  object_->Invoke(kavrinsrv::IAnyMaster::AddInplaceTask, TInvokeKind::Method, args);
  return args[1];
}

void TAnyMasterClient::OnExchange(std::function<void(const TVariant&)> handler) {
  // Replaces any other handler advised on this object; only OnExchange events with at least one
  // argument reach the handler, with their first argument.
  object_->Advise([handler = std::move(handler)](int32_t dispid, const std::vector<TVariant>& args) {
    if (dispid == kavrinsrv::IAnyMasterEvents::OnExchange && !args.empty()) handler(args[0]);
  });
}

}  // namespace kavrin::automation
