#include "platform/automation/automation_server.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/auth_metadata_processor.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "platform/automation/endpoint.h"
#include "platform/automation/type_library.h"
#include "platform/automation/variant_codec.h"
#include "proto/kavrinsrv.grpc.pb.h"

namespace kavrin::automation {

namespace {

std::string RandomId() {
  unsigned char buf[16];
  size_t got = 0;
  while (got < sizeof(buf)) {
    ssize_t n = getrandom(buf + got, sizeof(buf) - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string id;
  for (unsigned char c : buf) id += fmt::format("{:02x}", c);
  return id;
}

// Certificates and keys: plain files of a few kilobytes (a device named by mistake is not read forever).
std::string ReadFile(const std::string& name) {
  constexpr std::streamsize kMaxFile = 1 << 20;
  struct stat st {};
  if (stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw std::runtime_error(fmt::format("Cannot read {}: not a file", name));
  std::ifstream f(name, std::ios::binary);
  if (!f) throw std::runtime_error(fmt::format("Cannot read {}", name));
  std::string text(static_cast<size_t>(kMaxFile) + 1, '\0');
  f.read(text.data(), kMaxFile + 1);
  text.resize(static_cast<size_t>(f.gcount()));
  if (text.size() > static_cast<size_t>(kMaxFile))
    throw std::runtime_error(fmt::format("Cannot read {}: larger than 1 MB", name));
  return text;
}

void SetError(kavrinsrv::AutomationError* e, int32_t hresult, const std::string& source,
              const std::string& text) {
  e->set_hresult(hresult);
  e->set_source(source);
  e->set_description(text);
}

// The answer about a handle the session does not hold (never created, or already released).
void SetNotConnected(kavrinsrv::AutomationError* e) {
  SetError(e, kRpcEDisconnected, "", "The object is not connected");
}

// Checks the client token of calls on the remote endpoint. Compares in constant time; the token
// itself never reaches a log line or an error text.
class TTokenChecker : public grpc::AuthMetadataProcessor {
 public:
  // gRPC hands the checker to threads of its executor, which may predate it and which learn of it only
  // through gRPC's own (uninstrumented) locks. The fields are therefore set and read under a lock with
  // static storage: a lock inside the checker would itself be made by this thread unseen by those.
  TTokenChecker(std::string token, TAutomationLog log) {
    std::lock_guard<std::mutex> g(HandOverLock());
    token_ = std::move(token);
    log_ = std::move(log);
  }
  bool IsBlocking() const override { return false; }
  grpc::Status Process(const InputMetadata& md, grpc::AuthContext*, OutputMetadata* consumed,
                       OutputMetadata*) override {
    std::string expect;
    TAutomationLog log;
    {
      std::lock_guard<std::mutex> g(HandOverLock());
      expect = "Bearer " + token_;
      log = log_;
    }
    auto it = md.find("authorization");
    if (it != md.end()) {
      std::string value(it->second.data(), it->second.size());
      unsigned diff = value.size() ^ expect.size();
      for (size_t i = 0; i < value.size(); ++i)
        diff |= static_cast<unsigned char>(value[i]) ^ static_cast<unsigned char>(expect[i % expect.size()]);
      if (diff == 0 && expect.size() > 7) {  // "Bearer " and a token
        consumed->insert(std::make_pair(std::string(it->first.data(), it->first.size()), value));
        return grpc::Status::OK;
      }
    }
    if (log) log("Automation: удалённый вызов отклонён: неверный или отсутствующий ключ клиента", false);
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "client token missing or wrong");
  }

 private:
  // One lock for every checker; it is held for two copies.
  static std::mutex& HandOverLock() {
    static std::mutex lock;
    return lock;
  }
  std::string token_;   // guarded by HandOverLock()
  TAutomationLog log_;  // guarded by HandOverLock()
};

}  // namespace

// One client connection: its objects and its bounded, ordered event queue, written to the client's
// stream one message at a time by whichever thread finds the stream free (the firing thread, or gRPC's
// thread that reports the previous write done). Nothing waits or polls while a session is idle.
class TSession : public TEventSink {
 public:
  using TStream = grpc::ServerWriteReactor<kavrinsrv::SessionMessage>;

  TSession(std::string id, uint64_t number, std::string peer, size_t limit, const TAutomationLog* log)
      : Id(std::move(id)), Number(number), Peer(std::move(peer)), limit_(limit), log_(log) {}

  void Fire(uint64_t object, int32_t dispid, std::vector<TVariant> args) override {
    kavrinsrv::SessionMessage m;
    auto* ev = m.mutable_event();
    ev->set_object(object);
    ev->set_dispid(dispid);
    try {
      for (const auto& a : args) VariantToWire(a, ev->add_args());
    } catch (const std::exception& e) {
      if (*log_) (*log_)(fmt::format("Automation: событие {} не передано: {}", dispid, e.what()), false);
      return;
    }
    {
      std::lock_guard<std::mutex> g(Lock);
      if (Closed || Overflow || FinishWanted) return;
      if (Queue.size() >= limit_) {
        // The client does not read its events: never let it hold up the firing thread. Cancelling the
        // call also ends a write stuck in the transport's flow control. gRPC runs the reactions this
        // causes on its own threads, never inside TryCancel, so the lock may be held here.
        Overflow = true;
        WantFinishLocked(OverflowReason());
        if (Ctx) Ctx->TryCancel();
      } else {
        ev->set_sequence(++seq_);
        Queue.push_back(std::move(m));
      }
    }
    Pump();
  }

  // Starts the next write, or the stream's end once one is wanted, unless a write is under way (its
  // completion pumps again). StartWrite and Finish are called outside the lock.
  void Pump() {
    TStream* stream = nullptr;
    bool finish = false;
    {
      std::lock_guard<std::mutex> g(Lock);
      if (!Stream || Writing || Finished) return;
      if (FinishWanted) {
        Finished = true;
        finish = true;
      } else if (!Queue.empty()) {
        Writing = true;
        current_ = std::move(Queue.front());
        Queue.pop_front();
      } else {
        return;
      }
      stream = Stream;
    }
    // The stream lives until OnDone, which cannot come before Finish; Writing or Finished, set above by
    // this thread alone, keeps every other thread away from it until then.
    if (finish)
      stream->Finish(grpc::Status::OK);
    else
      stream->StartWrite(&current_);
  }

  // The first reason recorded is the one logged.
  void WantFinishLocked(const std::string& reason) {
    FinishWanted = true;
    if (EndReason.empty()) EndReason = reason;
  }
  std::string OverflowReason() const {
    return fmt::format("клиент не забирает события (очередь {} переполнена)", limit_);
  }

  const std::string Id;
  const uint64_t Number;
  const std::string Peer;

  std::mutex Lock;
  std::deque<kavrinsrv::SessionMessage> Queue;  // guarded by Lock
  bool Overflow = false;                        // guarded by Lock
  bool Closed = false;                          // guarded by Lock
  grpc::CallbackServerContext* Ctx = nullptr;   // guarded by Lock; valid while Stream is set
  TStream* Stream = nullptr;                    // guarded by Lock; set until the stream's OnDone
  bool Writing = false;                         // guarded by Lock: a StartWrite awaits its OnWriteDone
  bool FinishWanted = false;                    // guarded by Lock
  bool Finished = false;                        // guarded by Lock: Finish was called
  bool FirstWritten = false;                    // guarded by Lock: the opened message is out
  std::string EndReason;                        // guarded by Lock

  std::mutex ObjLock;
  bool ObjectsClosed = false;                                                // guarded by ObjLock
  std::unordered_map<uint64_t, std::shared_ptr<TAutomationObject>> Objects;  // guarded by ObjLock

 private:
  const size_t limit_;
  uint64_t seq_ = 0;  // guarded by Lock
  const TAutomationLog* log_;
  kavrinsrv::SessionMessage current_;  // the message being written: owned by the thread that set Writing
};

namespace {

// The threads that run the calls. gRPC's synchronous server keeps a thread that has finished a call
// waiting for the next one for good (up to its MAX_POLLERS), so the threads of every burst of calls
// stayed once the clients had gone; with fewer waiting, a steady stream of calls from several clients
// ended and made a thread for every few calls. Here a thread is made when a call finds none free (up to
// a limit; further calls wait their turn) and ends after a quiet spell: steady calls keep one set of
// threads, and an idle server has none.
class TCallPool {
 public:
  static constexpr auto kQuietEnd = std::chrono::seconds(10);

  void SetLimit(size_t limit) {
    std::lock_guard<std::mutex> g(lock_);
    limit_ = std::max<size_t>(limit, 1);
  }

  void Post(std::function<void()> work) {
    std::vector<std::thread> ended;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!stopped_) {
        queue_.push_back(std::move(work));
        TakeEnded(ended);
        // Idle threads already woken for earlier calls are not free for this one.
        if (queue_.size() > idle_ && threads_.size() < limit_) {
          std::thread t([this] { Run(); });
          const auto id = t.get_id();
          threads_.emplace(id, std::move(t));
        } else {
          wake_.notify_one();
        }
      }
    }
    for (auto& t : ended) t.join();
    if (work) work();  // stopped: no thread is left to run it
  }

  // Runs the calls still queued, then ends every thread.
  void Stop() {
    std::map<std::thread::id, std::thread> threads;
    {
      std::lock_guard<std::mutex> g(lock_);
      stopped_ = true;
      wake_.notify_all();
      threads.swap(threads_);
      ended_.clear();
    }
    for (auto& [id, t] : threads) t.join();
  }

 private:
  void Run() {
    pthread_setname_np(pthread_self(), "KavrinCall");
    std::unique_lock<std::mutex> l(lock_);
    for (;;) {
      if (!queue_.empty()) {
        auto work = std::move(queue_.front());
        queue_.pop_front();
        l.unlock();
        work();
        work = nullptr;  // what the call holds goes before the lock is taken again
        l.lock();
        continue;
      }
      if (stopped_) break;
      ++idle_;
      const bool called = wake_.wait_for(l, kQuietEnd, [this] { return stopped_ || !queue_.empty(); });
      --idle_;
      if (!called) {
        // A quiet spell: this thread ends; the next Post (or Stop) joins it.
        if (!stopped_) ended_.push_back(std::this_thread::get_id());
        break;
      }
    }
  }

  // Lock held: moves out the threads that have ended, to be joined outside the lock.
  void TakeEnded(std::vector<std::thread>& out) {
    for (const auto& id : ended_) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      out.push_back(std::move(it->second));
      threads_.erase(it);
    }
    ended_.clear();
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;         // guarded by lock_
  std::map<std::thread::id, std::thread> threads_;  // guarded by lock_
  std::vector<std::thread::id> ended_;              // guarded by lock_
  size_t idle_ = 0;                                 // guarded by lock_
  size_t limit_ = 64;                               // guarded by lock_
  bool stopped_ = false;                            // guarded by lock_
};

// A session stream refused at its start.
class TRefusedStream : public grpc::ServerWriteReactor<kavrinsrv::SessionMessage> {
 public:
  explicit TRefusedStream(const grpc::Status& status) { Finish(status); }
  void OnDone() override { delete this; }
};

}  // namespace

class TAutomationServer::TImpl : public TObjectHost,
                                 public kavrinsrv::Automation::WithCallbackMethod_OpenSession<
                                     kavrinsrv::Automation::WithCallbackMethod_CreateObject<
                                         kavrinsrv::Automation::WithCallbackMethod_Invoke<
                                             kavrinsrv::Automation::WithCallbackMethod_Advise<
                                                 kavrinsrv::Automation::WithCallbackMethod_Unadvise<
                                                     kavrinsrv::Automation::WithCallbackMethod_Release<
                                                         kavrinsrv::Automation::Service>>>>>>,
                                 public std::enable_shared_from_this<TAutomationServer::TImpl> {
 public:
  ~TImpl() override { Shutdown(); }

  void RegisterClass(TClassInfo info) {
    info.Clsid = NormalizeGuid(info.Clsid);
    classes_.push_back(std::move(info));
  }
  void SetLogger(TAutomationLog log) { log_ = std::move(log); }
  void SetOnLastRelease(std::function<void()> cb) { counter_->OnZero = std::move(cb); }
  void SetOnStopping(std::function<void()> cb) { onStopping_ = std::move(cb); }

  void Start(const TServerOptions& options) {
    if (server_) throw std::runtime_error("The automation server is already started");
    limit_ = std::max<size_t>(options.EventQueueLimit, 1);
    maxSessions_ = std::max<size_t>(options.MaxSessions, 1);
    calls_.SetLimit(std::max<size_t>(options.MaxConcurrentCalls, 1));
    // Calls beyond MaxConcurrentCalls wait at the gate on a thread of their own; as many threads again
    // serve the other calls (create, release, ...) meanwhile.
    pool_.SetLimit(2 * std::max<size_t>(options.MaxConcurrentCalls, 1));
    local_ = options.LocalEndpoint.empty() ? ResolveLocalEndpoint() : options.LocalEndpoint;
    PrepareLocalEndpoint(local_);
    std::shared_ptr<grpc::ServerCredentials> remote;
    std::string remoteProblem;
    if (options.Remote.Enabled) {
      try {
        remote = RemoteCredentials(options.Remote);
      } catch (const std::exception& e) {
        remoteProblem = e.what();
      }
    }
    reaper_ = std::thread([this] { ReaperLoop(); });
    int remotePort = 0;
    server_ = Build(options, remote, &remotePort);
    if (remote && (!server_ || remotePort == 0)) {
      // Most likely the remote address (in use, not local): serve the local clients without it.
      server_.reset();
      remoteProblem = fmt::format("Cannot listen on {}", options.Remote.Address);
      remotePort = 0;
      server_ = Build(options, nullptr, nullptr);
    }
    if (!server_) {
      StopReaper();
      throw std::runtime_error(fmt::format("Cannot listen on {}", local_));
    }
    remotePort_ = remotePort;
    // Only this user reaches the socket (its folder is private too).
    chmod(SocketPathOf(local_).c_str(), 0600);
    Log(fmt::format("Automation: сервер принимает вызовы на {}", local_), false);
    if (remotePort_) Log(fmt::format("Automation: удалённый доступ (TLS) на порту {}", remotePort_), false);
    if (!remoteProblem.empty())
      Log(fmt::format("Automation: удалённый доступ закрыт: {}", remoteProblem), false);
  }

  void Shutdown() {
    if (!server_ || shutting_.exchange(true)) return;
    std::vector<std::shared_ptr<TSession>> sessions;
    {
      std::lock_guard<std::mutex> g(lock_);
      for (auto& [id, s] : sessions_) sessions.push_back(s);
    }
    for (auto& s : sessions) {
      {
        std::lock_guard<std::mutex> g(s->Lock);
        s->WantFinishLocked("завершение работы сервера");
      }
      s->Pump();  // a stream with a write stuck in flow control ends with the deadline below
    }
    if (onStopping_) onStopping_();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(3));
    server_->Wait();
    pool_.Stop();
    // Streams that did not get to their own clean-up.
    {
      std::lock_guard<std::mutex> g(lock_);
      sessions.clear();
      for (auto& [id, s] : sessions_) sessions.push_back(s);
    }
    for (auto& s : sessions) EndSession(s, "завершение работы сервера");
    StopReaper();
    unlink(SocketPathOf(local_).c_str());
    Log("Automation: сервер остановлен", false);
  }

  std::string LocalEndpoint() const { return local_; }
  int RemotePort() const { return remotePort_; }
  size_t ObjectCount() const { return counter_->Count.load(); }
  size_t SessionCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return sessions_.size();
  }

  void ScheduleDisconnect(uint64_t handle) override {
    std::lock_guard<std::mutex> g(reapLock_);
    reapQueue_.push_back(handle);
    reapCv_.notify_one();
  }

  void ScheduleSessionEnd(std::shared_ptr<TSession> s, std::string reason) {
    std::lock_guard<std::mutex> g(reapLock_);
    endQueue_.emplace_back(std::move(s), std::move(reason));
    reapCv_.notify_one();
  }

  // ---- the service ----

  // The session's stream. It ends when the client goes (OnCancel: closed, exited, crashed, connection
  // lost), when a write fails, when the client lets its events pile up, or at shut-down; the session's
  // objects are then disconnected on the reaper thread, off gRPC's threads.
  class TSessionStream : public grpc::ServerWriteReactor<kavrinsrv::SessionMessage> {
   public:
    TSessionStream(TImpl& impl, std::shared_ptr<TSession> s) {
      std::lock_guard<std::mutex> g(HandOverLock());
      impl_ = &impl;
      s_ = std::move(s);
    }
    void OnWriteDone(bool ok) override {
      auto s = Session();
      {
        std::lock_guard<std::mutex> g(s->Lock);
        s->Writing = false;
        if (!ok) s->WantFinishLocked(s->FirstWritten ? "клиент отключился" : "клиент недоступен");
        s->FirstWritten = true;
      }
      s->Pump();
    }
    void OnCancel() override {
      auto s = Session();
      {
        std::lock_guard<std::mutex> g(s->Lock);
        s->WantFinishLocked("клиент отключился");
      }
      s->Pump();
    }
    void OnDone() override {
      auto s = Session();
      std::string reason;
      {
        std::lock_guard<std::mutex> g(s->Lock);
        s->Stream = nullptr;
        s->Ctx = nullptr;
        // A cancelled write may be the overflow's doing: name the real cause.
        reason = s->Overflow ? s->OverflowReason() : s->EndReason;
      }
      TImpl* impl;
      {
        std::lock_guard<std::mutex> g(HandOverLock());
        impl = impl_;
      }
      impl->ScheduleSessionEnd(std::move(s), reason);
      delete this;
    }

   private:
    // gRPC runs the reactions on threads of its own and orders them after the stream's creation through
    // locks of its core; the stream's fields are read under a lock of ours all the same, so the order is
    // ours to check too. One lock for every stream: it is held for a pointer copy.
    static std::mutex& HandOverLock() {
      static std::mutex lock;
      return lock;
    }
    std::shared_ptr<TSession> Session() {
      std::lock_guard<std::mutex> g(HandOverLock());
      return s_;
    }
    TImpl* impl_ = nullptr;        // guarded by HandOverLock()
    std::shared_ptr<TSession> s_;  // guarded by HandOverLock()
  };

  grpc::ServerWriteReactor<kavrinsrv::SessionMessage>* OpenSession(
      grpc::CallbackServerContext* ctx, const kavrinsrv::OpenSessionRequest* req) override {
    if (shutting_)
      return new TRefusedStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the server is shutting down"));
    auto s = std::make_shared<TSession>(RandomId(), ++sessionNumber_, ctx->peer(), limit_, &log_);
    {
      std::lock_guard<std::mutex> g(lock_);
      if (sessions_.size() >= maxSessions_) {
        // Client text is cut: it only names the client in the line.
        Log(fmt::format("Automation: сеанс отклонён: открыто сеансов {} из {} ({}, процесс {}, {})",
                        sessions_.size(), maxSessions_, req->client_name().substr(0, 64), req->process_id(),
                        s->Peer.substr(0, 128)),
            false);
        return new TRefusedStream(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                               fmt::format("too many sessions: the server serves at most {} "
                                                           "at once ([Automation] MaxSessions)",
                                                           maxSessions_)));
      }
      sessions_[s->Id] = s;
    }
    Log(fmt::format("Automation: сеанс {} открыт ({}, процесс {}, {})", s->Number,
                    req->client_name().substr(0, 64), req->process_id(), s->Peer.substr(0, 128)),
        true);
    auto* stream = new TSessionStream(*this, s);
    {
      std::lock_guard<std::mutex> g(s->Lock);
      s->Ctx = ctx;
      s->Stream = stream;
      kavrinsrv::SessionMessage first;
      first.mutable_opened()->set_session_id(s->Id);
      s->Queue.push_front(std::move(first));  // before any event: none can be fired before the ID is out
      // Shut-down began meanwhile: its pass over the sessions may have missed this one.
      if (shutting_) s->WantFinishLocked("завершение работы сервера");
    }
    s->Pump();
    return stream;
  }

  // Each call runs on a thread of the pool; the gRPC thread that receives it returns at once.
  template <typename TRequest, typename TReply, typename TServe>
  grpc::ServerUnaryReactor* Serve(grpc::CallbackServerContext* ctx, const TRequest* req, TReply* reply,
                                  TServe serve) {
    auto* reactor = ctx->DefaultReactor();
    pool_.Post([this, ctx, req, reply, reactor, serve] { reactor->Finish((this->*serve)(ctx, req, reply)); });
    return reactor;
  }
  grpc::ServerUnaryReactor* CreateObject(grpc::CallbackServerContext* ctx,
                                         const kavrinsrv::CreateObjectRequest* req,
                                         kavrinsrv::CreateObjectReply* reply) override {
    return Serve(ctx, req, reply, &TImpl::CreateObjectNow);
  }
  grpc::ServerUnaryReactor* Invoke(grpc::CallbackServerContext* ctx, const kavrinsrv::InvokeRequest* req,
                                   kavrinsrv::InvokeReply* reply) override {
    return Serve(ctx, req, reply, &TImpl::InvokeNow);
  }
  grpc::ServerUnaryReactor* Advise(grpc::CallbackServerContext* ctx, const kavrinsrv::AdviseRequest* req,
                                   kavrinsrv::AdviseReply* reply) override {
    return Serve(ctx, req, reply, &TImpl::AdviseNow);
  }
  grpc::ServerUnaryReactor* Unadvise(grpc::CallbackServerContext* ctx, const kavrinsrv::UnadviseRequest* req,
                                     kavrinsrv::StatusReply* reply) override {
    return Serve(ctx, req, reply, &TImpl::UnadviseNow);
  }
  grpc::ServerUnaryReactor* Release(grpc::CallbackServerContext* ctx, const kavrinsrv::ReleaseRequest* req,
                                    kavrinsrv::StatusReply* reply) override {
    return Serve(ctx, req, reply, &TImpl::ReleaseNow);
  }

  grpc::Status CreateObjectNow(grpc::CallbackServerContext*, const kavrinsrv::CreateObjectRequest* req,
                               kavrinsrv::CreateObjectReply* reply) {
    auto s = FindSession(req->session_id());
    if (!s) return NoSession();
    const TClassInfo* cls = nullptr;
    const std::string clsid = NormalizeGuid(req->clsid());
    for (const auto& c : classes_) {
      if (!clsid.empty() ? c.Clsid == clsid : EqualNoCase(c.ProgID, req->prog_id())) {
        cls = &c;
        break;
      }
    }
    if (!cls) {
      SetError(reply->mutable_error(), kClassENotRegistered, "",
               fmt::format("Class not registered: {}", clsid.empty() ? req->prog_id() : clsid));
      return grpc::Status::OK;
    }
    std::shared_ptr<TAutomationObject> raw;
    try {
      raw = cls->Create();
      if (!raw) throw std::runtime_error("the class object made no object");
    } catch (const std::exception& e) {
      SetError(reply->mutable_error(), kDispEException, cls->ProgID, e.what());
      return grpc::Status::OK;
    }
    const uint64_t handle = ++nextHandle_;
    Attach(*raw, handle, shared_from_this());
    auto counter = counter_;
    counter->Count++;
    std::shared_ptr<TAutomationObject> counted(raw.get(), [raw, counter](TAutomationObject*) mutable {
      raw.reset();
      if (--counter->Count == 0 && counter->OnZero) counter->OnZero();
    });
    raw.reset();
    {
      std::lock_guard<std::mutex> g(s->ObjLock);
      if (!s->ObjectsClosed) {
        s->Objects[handle] = counted;
        std::lock_guard<std::mutex> g2(lock_);
        owners_[handle] = s;
      } else {
        SetError(reply->mutable_error(), kRpcEDisconnected, cls->ProgID, "The session has ended");
      }
    }
    if (reply->has_error()) {
      counted.reset();
      return grpc::Status::OK;
    }
    reply->set_object(handle);
    reply->set_clsid(cls->Clsid);
    Log(fmt::format("Automation: сеанс {} создал {} [{}]", s->Number, cls->ProgID, handle), true);
    return grpc::Status::OK;
  }

  grpc::Status InvokeNow(grpc::CallbackServerContext* ctx, const kavrinsrv::InvokeRequest* req,
                         kavrinsrv::InvokeReply* reply) {
    auto [s, obj, status] = FindTarget(req, reply);
    if (!obj) return status;
    TInvokeKind kind = req->kind() == kavrinsrv::INVOKE_PROPERTY_GET   ? TInvokeKind::PropertyGet
                       : req->kind() == kavrinsrv::INVOKE_PROPERTY_PUT ? TInvokeKind::PropertyPut
                                                                       : TInvokeKind::Method;
    TCallTurn turn(calls_);
    std::vector<TVariant> args;
    args.reserve(req->args_size());
    try {
      for (const auto& a : req->args()) args.push_back(VariantFromWire(a));
    } catch (const std::exception& e) {
      SetError(reply->mutable_error(), kDispETypeMismatch, obj->ProgID(), e.what());
      return grpc::Status::OK;
    }
    const std::string iid = NormalizeGuid(req->iid());
    if (!obj->OffersInterface(iid)) {
      SetError(reply->mutable_error(), kENoInterface, obj->ProgID(),
               fmt::format("The object does not offer the interface {{{}}}", iid));
      return grpc::Status::OK;
    }
    TVariant result;
    // Only a peer on the local socket is surely on this machine.
    TCallOriginScope origin(ctx->peer().rfind("unix:", 0) != 0);
    try {
      obj->Invoke(iid, req->dispid(), kind, args, result);
      VariantToWire(result, reply->mutable_result());
      for (const auto& a : args) VariantToWire(a, reply->add_args());
    } catch (const EAutomationError& e) {
      reply->Clear();
      SetError(reply->mutable_error(), e.HResult(), e.Source().empty() ? obj->ProgID() : e.Source(),
               e.what());
    } catch (const EVariantError& e) {
      // A parameter of the wrong type (a text where a number is read, ...), however deep in the member.
      reply->Clear();
      SetError(reply->mutable_error(), kDispETypeMismatch, obj->ProgID(), e.what());
    } catch (const std::exception& e) {
      reply->Clear();
      SetError(reply->mutable_error(), kDispEException, obj->ProgID(), e.what());
    } catch (...) {
      reply->Clear();
      SetError(reply->mutable_error(), kDispEException, obj->ProgID(), "Unknown exception");
    }
    return grpc::Status::OK;
  }

  grpc::Status AdviseNow(grpc::CallbackServerContext*, const kavrinsrv::AdviseRequest* req,
                         kavrinsrv::AdviseReply* reply) {
    auto [s, obj, status] = FindTarget(req, reply);
    if (!obj) return status;
    if (!SetSink(*obj, s)) {
      SetError(reply->mutable_error(), kConnectEAdviseLimit, obj->ProgID(),
               "The object accepts one event sink and already has one");
    } else {
      reply->set_cookie(1);
    }
    return grpc::Status::OK;
  }

  grpc::Status UnadviseNow(grpc::CallbackServerContext*, const kavrinsrv::UnadviseRequest* req,
                           kavrinsrv::StatusReply* reply) {
    auto [s, obj, status] = FindTarget(req, reply);
    if (!obj) return status;
    if (!ClearSink(*obj, s.get()))
      SetError(reply->mutable_error(), kConnectENoConnection, obj->ProgID(), "No event sink of this client");
    return grpc::Status::OK;
  }

  grpc::Status QueryInterface(grpc::ServerContext*, const kavrinsrv::QueryInterfaceRequest* req,
                              kavrinsrv::QueryInterfaceReply* reply) {
    auto [s, obj, status] = FindTarget(req, reply);
    if (!obj) return status;
    const std::string iid = NormalizeGuid(req->iid());
    reply->set_offered(!iid.empty() && obj->OffersInterface(iid));
    return grpc::Status::OK;
  }

  grpc::Status ReleaseNow(grpc::CallbackServerContext*, const kavrinsrv::ReleaseRequest* req,
                          kavrinsrv::StatusReply* reply) {
    auto s = FindSession(req->session_id());
    if (!s) return NoSession();
    std::shared_ptr<TAutomationObject> obj;
    {
      std::lock_guard<std::mutex> g(s->ObjLock);
      auto it = s->Objects.find(req->object());
      if (it != s->Objects.end()) {
        obj = std::move(it->second);
        s->Objects.erase(it);
      }
    }
    if (!obj) {
      SetNotConnected(reply->mutable_error());
      return grpc::Status::OK;
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      owners_.erase(req->object());
    }
    ClearSink(*obj, s.get());
    Log(fmt::format("Automation: сеанс {} освободил {} [{}]", s->Number, obj->ProgID(), req->object()), true);
    obj.reset();  // the object goes once calls still running on it return
    return grpc::Status::OK;
  }

 private:
  struct TCounter {
    std::atomic<size_t> Count{0};
    std::function<void()> OnZero;  // set before Start, read-only afterwards
  };

  static std::string NormalizeGuid(std::string s) {
    s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == '{' || c == '}' || c == ' '; }),
            s.end());
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
  }
  static bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
  }
  static grpc::Status NoSession() {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "unknown or ended session");
  }

  // The session and the object a call names. Without the object the call ends with Status: an unknown
  // session fails it, an object the session does not hold is the reply's "not connected" error.
  struct TTarget {
    std::shared_ptr<TSession> Session;
    std::shared_ptr<TAutomationObject> Object;
    grpc::Status Status;
  };
  template <typename TRequest, typename TReply>
  TTarget FindTarget(const TRequest* req, TReply* reply) {
    TTarget t;
    t.Session = FindSession(req->session_id());
    if (!t.Session) {
      t.Status = NoSession();
      return t;
    }
    t.Object = FindObject(*t.Session, req->object());
    if (!t.Object) SetNotConnected(reply->mutable_error());
    return t;
  }

  void Log(const std::string& text, bool debug) const {
    if (log_) log_(text, debug);
  }

  // Checks everything the remote endpoint needs before it is bound; the text says what is missing.
  std::shared_ptr<grpc::ServerCredentials> RemoteCredentials(const TRemoteEndpointOptions& remote) {
    if (remote.Token.empty())
      throw std::runtime_error("The remote endpoint needs a client token; it stays off without one");
    if (remote.Address.empty()) throw std::runtime_error("The remote endpoint has no address");
    const std::string key = ReadFile(remote.KeyFile);
    const std::string cert = ReadFile(remote.CertFile);
    if (cert.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      throw std::runtime_error(fmt::format("{} holds no PEM certificate", remote.CertFile));
    if (key.find("-----BEGIN") == std::string::npos || key.find("PRIVATE KEY-----") == std::string::npos)
      throw std::runtime_error(fmt::format("{} holds no PEM private key", remote.KeyFile));
    // The checker is complete before gRPC starts the thread that calls it (the credentials start it).
    // gRPC drops its reference while shutting down, even with a handshake still inside Process; our
    // own reference keeps the checker alive until the server object itself goes.
    tokenChecker_ = std::make_shared<TTokenChecker>(remote.Token, log_);
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({key, cert});
    auto creds = grpc::SslServerCredentials(ssl);
    if (!creds) throw std::runtime_error("The certificate or key cannot be used");
    creds->SetAuthMetadataProcessor(tokenChecker_);
    remoteAddress_ = remote.Address;
    return creds;
  }

  std::unique_ptr<grpc::Server> Build(const TServerOptions& options,
                                      const std::shared_ptr<grpc::ServerCredentials>& remote,
                                      int* remotePort) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort(local_, grpc::InsecureServerCredentials());
    if (remote) builder.AddListeningPort(remoteAddress_, remote, remotePort);
    // What one call may carry; a larger request is refused before it is decoded.
    builder.SetMaxReceiveMessageSize(static_cast<int>(std::min<size_t>(options.MaxCallBytes, INT32_MAX)));
    // QueryInterface, which never waits, is served by gRPC's own call threads: one or two, which also
    // drive gRPC's polling, so a stop of the server does not wait for a poll of its executor to time out.
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
    builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 2);
    builder.RegisterService(this);
    return builder.BuildAndStart();
  }

  // Admits at most a set number of calls at once; the rest wait their turn.
  class TCallGate {
   public:
    void SetLimit(size_t limit) { limit_ = limit; }
    void Enter() {
      std::unique_lock<std::mutex> l(lock_);
      cv_.wait(l, [&] { return inside_ < limit_; });
      ++inside_;
    }
    void Leave() {
      {
        std::lock_guard<std::mutex> g(lock_);
        --inside_;
      }
      cv_.notify_one();
    }

   private:
    std::mutex lock_;
    std::condition_variable cv_;
    size_t limit_ = TServerOptions::kDefaultMaxConcurrentCalls;  // set before Start
    size_t inside_ = 0;                                          // guarded by lock_
  };
  struct TCallTurn {
    explicit TCallTurn(TCallGate& gate) : gate_(gate) { gate_.Enter(); }
    ~TCallTurn() { gate_.Leave(); }
    TCallGate& gate_;
  };

  std::shared_ptr<TSession> FindSession(const std::string& id) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }

  static std::shared_ptr<TAutomationObject> FindObject(TSession& s, uint64_t handle) {
    std::lock_guard<std::mutex> g(s.ObjLock);
    auto it = s.Objects.find(handle);
    return it == s.Objects.end() ? nullptr : it->second;
  }

  // The session is over: its objects lose their client exactly as for a dead client process.
  void EndSession(const std::shared_ptr<TSession>& s, const std::string& reason) {
    {
      std::lock_guard<std::mutex> g(s->Lock);
      if (s->Closed) return;
      s->Closed = true;
      s->Queue.clear();
      s->Ctx = nullptr;
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      sessions_.erase(s->Id);
    }
    std::unordered_map<uint64_t, std::shared_ptr<TAutomationObject>> objects;
    {
      std::lock_guard<std::mutex> g(s->ObjLock);
      s->ObjectsClosed = true;
      objects.swap(s->Objects);
    }
    if (objects.empty())
      Log(fmt::format("Automation: сеанс {} закрыт: {}", s->Number, reason), true);
    else
      Log(fmt::format("Automation: сеанс {} закрыт: {}; объектов клиента: {}", s->Number, reason,
                      objects.size()),
          false);
    for (auto& [handle, obj] : objects) {
      ClearSink(*obj, s.get());
      try {
        obj->ClientLost();
      } catch (const std::exception& e) {
        Log(fmt::format("Automation: ошибка при отключении объекта [{}]: {}", handle, e.what()), false);
      }
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      for (auto& [handle, obj] : objects) owners_.erase(handle);
    }
    objects.clear();
  }

  void ReaperLoop() {
    std::unique_lock<std::mutex> l(reapLock_);
    for (;;) {
      reapCv_.wait(l, [&] { return reapStop_ || !reapQueue_.empty() || !endQueue_.empty(); });
      if (!endQueue_.empty()) {
        auto [s, reason] = std::move(endQueue_.front());
        endQueue_.pop_front();
        l.unlock();
        EndSession(s, reason);
        s.reset();
        l.lock();
        continue;
      }
      if (reapQueue_.empty() && reapStop_) return;
      uint64_t handle = reapQueue_.front();
      reapQueue_.pop_front();
      l.unlock();
      Disconnect(handle);
      l.lock();
    }
  }

  void Disconnect(uint64_t handle) {
    std::shared_ptr<TSession> s;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = owners_.find(handle);
      if (it == owners_.end()) return;
      s = it->second.lock();
      owners_.erase(it);
    }
    if (!s) return;
    std::shared_ptr<TAutomationObject> obj;
    {
      std::lock_guard<std::mutex> g(s->ObjLock);
      auto it = s->Objects.find(handle);
      if (it == s->Objects.end()) return;
      obj = std::move(it->second);
      s->Objects.erase(it);
    }
    ClearSink(*obj, nullptr);
    Log(fmt::format("Automation: объект {} [{}] принудительно отключён от клиента", obj->ProgID(), handle),
        true);
    obj.reset();
  }

  void StopReaper() {
    {
      std::lock_guard<std::mutex> g(reapLock_);
      reapStop_ = true;
      reapCv_.notify_all();
    }
    if (reaper_.joinable()) reaper_.join();
  }

  std::vector<TClassInfo> classes_;   // filled before Start, read-only afterwards
  TAutomationLog log_;                // set before Start
  std::function<void()> onStopping_;  // set before Start
  std::shared_ptr<TCounter> counter_ = std::make_shared<TCounter>();
  size_t limit_ = 10000;
  size_t maxSessions_ = TServerOptions::kDefaultMaxSessions;  // set before Start
  TCallGate calls_;
  TCallPool pool_;
  std::string local_;
  std::string remoteAddress_;  // set before Start
  int remotePort_ = 0;
  std::shared_ptr<grpc::AuthMetadataProcessor> tokenChecker_;  // declared before server_: outlives it
  std::unique_ptr<grpc::Server> server_;
  std::atomic<bool> shutting_{false};
  std::atomic<uint64_t> nextHandle_{0};
  std::atomic<uint64_t> sessionNumber_{0};

  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<TSession>> sessions_;     // guarded by lock_
  std::unordered_map<uint64_t, std::weak_ptr<TSession>> owners_;  // guarded by lock_

  std::mutex reapLock_;
  std::condition_variable reapCv_;
  std::deque<uint64_t> reapQueue_;                                          // guarded by reapLock_
  std::deque<std::pair<std::shared_ptr<TSession>, std::string>> endQueue_;  // guarded by reapLock_
  bool reapStop_ = false;                                                   // guarded by reapLock_
  std::thread reaper_;
};

TAutomationServer::TAutomationServer() : impl_(std::make_shared<TImpl>()) {}
TAutomationServer::~TAutomationServer() {
  impl_->Shutdown();
}
void TAutomationServer::RegisterClass(TClassInfo info) {
  impl_->RegisterClass(std::move(info));
}
void TAutomationServer::SetLogger(TAutomationLog log) {
  impl_->SetLogger(std::move(log));
}
void TAutomationServer::SetOnLastRelease(std::function<void()> cb) {
  impl_->SetOnLastRelease(std::move(cb));
}
void TAutomationServer::SetOnStopping(std::function<void()> cb) {
  impl_->SetOnStopping(std::move(cb));
}
void TAutomationServer::Start(const TServerOptions& options) {
  impl_->Start(options);
}
void TAutomationServer::Shutdown() {
  impl_->Shutdown();
}
std::string TAutomationServer::LocalEndpoint() const {
  return impl_->LocalEndpoint();
}
int TAutomationServer::RemotePort() const {
  return impl_->RemotePort();
}
size_t TAutomationServer::ObjectCount() const {
  return impl_->ObjectCount();
}
size_t TAutomationServer::SessionCount() const {
  return impl_->SessionCount();
}

}  // namespace kavrin::automation
