/*
 * Supplies the shared parts of server-side automation objects: a per-thread flag telling whether
 * the current call came from a client, interface checks, and the object's single event sink with
 * its handle and host. The host attaches the handle and host pointer and sets or clears the sink;
 * the object fires events or asks the host to disconnect it, all under the object's sink lock. Two
 * helpers raise EAutomationError for too few arguments or an unknown member.
 */
#include "platform/automation/automation_object.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/automation/type_library.h"

namespace kavrin::automation {

namespace {
// One flag per thread, so calls running at once on different threads do not see each other's
// origin.
thread_local bool t_remoteCall = false;
}  // namespace

bool CallIsRemote() {
  return t_remoteCall;
}

// Saves the outer value and restores it on exit, so scopes nest.
TCallOriginScope::TCallOriginScope(bool remote) : saved_(t_remoteCall) {
  t_remoteCall = remote;
}

TCallOriginScope::~TCallOriginScope() {
  t_remoteCall = saved_;
}

bool TAutomationObject::OffersInterface(const std::string& iid) const {
  // IUnknown, IDispatch and an empty id count as offered by every object; any other id must be in
  // Interfaces().
  if (iid.empty() || iid == kIidIUnknown || iid == kIidIDispatch) return true;
  const auto offered = Interfaces();
  return std::find(offered.begin(), offered.end(), iid) != offered.end();
}

bool TAutomationObject::FireEvent(int32_t dispid, std::vector<TVariant> args) {
  std::shared_ptr<TEventSink> sink;
  uint64_t handle;
  {
    // Sink and handle are copied under the lock and the event fired outside it, so the copy keeps
    // the sink alive even if it is cleared meanwhile.
    std::lock_guard<std::mutex> g(sinkLock_);
    sink = sink_;
    handle = handle_;
  }
  // false tells the caller no sink is set.
  if (!sink) return false;
  sink->Fire(handle, dispid, std::move(args));
  return true;
}

bool TAutomationObject::HasSink() const {
  std::lock_guard<std::mutex> g(sinkLock_);
  return sink_ != nullptr;
}

void TAutomationObject::ForceDisconnect() {
  std::shared_ptr<TObjectHost> host;
  uint64_t handle;
  {
    std::lock_guard<std::mutex> g(sinkLock_);
    host = host_.lock();
    handle = handle_;
    // The sink is dropped at once so no further events fire; the host is called outside the lock.
    sink_.reset();
  }
  // A host already destroyed leaves nothing to schedule.
  if (host) host->ScheduleDisconnect(handle);
}

uint64_t TAutomationObject::Handle() const {
  std::lock_guard<std::mutex> g(sinkLock_);
  return handle_;
}

void TObjectHost::Attach(TAutomationObject& object, uint64_t handle,
                         const std::shared_ptr<TObjectHost>& host) {
  std::lock_guard<std::mutex> g(object.sinkLock_);
  object.handle_ = handle;
  object.host_ = host;
}

bool TObjectHost::SetSink(TAutomationObject& object, std::shared_ptr<TEventSink> sink) {
  std::lock_guard<std::mutex> g(object.sinkLock_);
  // Only one sink at a time: a second SetSink fails until the first is cleared.
  if (object.sink_) return false;
  object.sink_ = std::move(sink);
  return true;
}

bool TObjectHost::ClearSink(TAutomationObject& object, const TEventSink* sink) {
  std::lock_guard<std::mutex> g(object.sinkLock_);
  // A given sink clears only if it is the one set; null clears whatever is set.
  if (!object.sink_ || (sink && object.sink_.get() != sink)) return false;
  object.sink_.reset();
  return true;
}

void RequireArgs(const std::vector<TVariant>& args, size_t count, const char* member) {
  // Extra arguments are accepted; only too few fail, e.g. 1 given where 2 are expected.
  if (args.size() < count)
    throw EAutomationError(fmt::format("{}: {} parameter(s) expected, {} given", member, count, args.size()),
                           kDispEBadParamCount);
}

void ThrowUnknownMember(const std::string& progId, int32_t dispid, TInvokeKind kind) {
  const char* what = kind == TInvokeKind::PropertyGet   ? "property get"
                     : kind == TInvokeKind::PropertyPut ? "property put"
                                                        : "method";
  throw EAutomationError(fmt::format("{}: no {} with DISPID {}", progId, what, dispid), kDispEMemberNotFound,
                         progId);
}

}  // namespace kavrin::automation
