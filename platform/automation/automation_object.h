// Server-side base of every automation object: member dispatch by DISPID and the single event sink.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/automation/automation_error.h"
#include "platform/variant.h"

namespace kavrin::automation {

enum class TInvokeKind : int32_t { Method = 1, PropertyGet = 2, PropertyPut = 4 };

// Where an object's events go: implemented by the runtime for the session that subscribed.
class TEventSink {
 public:
  virtual ~TEventSink() = default;
  virtual void Fire(uint64_t object, int32_t dispid, std::vector<TVariant> args) = 0;
};

class TAutomationObject;

// The runtime side of an object: hands out handles, connects sinks and performs forced disconnection.
class TObjectHost {
 public:
  virtual ~TObjectHost() = default;
  virtual void ScheduleDisconnect(uint64_t handle) = 0;

 protected:
  static void Attach(TAutomationObject& object, uint64_t handle, const std::shared_ptr<TObjectHost>& host);
  // False when the object already has a sink.
  static bool SetSink(TAutomationObject& object, std::shared_ptr<TEventSink> sink);
  // Clears the sink when it is the given one (nullptr: whatever it is); true when cleared.
  static bool ClearSink(TAutomationObject& object, const TEventSink* sink);
};

class TAutomationObject {
 public:
  TAutomationObject() = default;
  virtual ~TAutomationObject() = default;
  TAutomationObject(const TAutomationObject&) = delete;
  TAutomationObject& operator=(const TAutomationObject&) = delete;

  // One call from a client, on a runtime thread; several may run at once, also on one object.
  // args holds the parameters in table order ([out] ones included) and is sent back after the call;
  // result is the value of a property get. Any exception becomes the automation error of the call
  // (EAutomationError keeps its code, others give DISP_E_EXCEPTION with what()).
  // iid names the interface when the client gave one (upper case, no braces), else empty.
  virtual void Invoke(const std::string& iid, int32_t dispid, TInvokeKind kind, std::vector<TVariant>& args,
                      TVariant& result) = 0;

  // The client that owned the object is gone (session ended or process died) and the object is about
  // to lose its last client reference: do what the dead-client check does for it.
  virtual void ClientLost() {}

  virtual std::string ProgID() const = 0;

  // The interfaces the object offers by IID (upper case, no braces), default interface first; its event
  // interface is not among them. A call that names any other interface is refused with E_NOINTERFACE
  // before it reaches Invoke. IDispatch and IUnknown are offered by every object.
  virtual std::vector<std::string> Interfaces() const { return {}; }
  // True for an empty iid (the default interface), IDispatch, IUnknown and every IID of Interfaces().
  bool OffersInterface(const std::string& iid) const;

  // Fires an event through the connected sink; false when no sink is connected. Never blocks on the
  // client: the runtime queues the event for the session.
  bool FireEvent(int32_t dispid, std::vector<TVariant> args);
  bool HasSink() const;

  // Drops every client reference to this object (and its sink), as when its client died. The object is
  // destroyed once calls in progress return. Safe on any thread, also inside the object's own locks:
  // the references are dropped later on a runtime thread.
  void ForceDisconnect();

  // Handle of the object within the server (0 before the runtime has taken it).
  uint64_t Handle() const;

 private:
  friend class TObjectHost;
  mutable std::mutex sinkLock_;
  std::shared_ptr<TEventSink> sink_;  // guarded by sinkLock_
  uint64_t handle_ = 0;               // guarded by sinkLock_
  std::weak_ptr<TObjectHost> host_;   // guarded by sinkLock_
};

// True while the calling thread serves a call that came in from another machine (any endpoint but the
// local socket). A process ID such a client names is one of its own machine, which this one cannot check.
bool CallIsRemote();

// Marks the calls served on this thread as remote or local for its lifetime; the runtime sets it around
// each call.
class TCallOriginScope {
 public:
  explicit TCallOriginScope(bool remote);
  ~TCallOriginScope();
  TCallOriginScope(const TCallOriginScope&) = delete;
  TCallOriginScope& operator=(const TCallOriginScope&) = delete;

 private:
  bool saved_;
};

// Helpers for Invoke implementations: argument count checks with a readable error.
void RequireArgs(const std::vector<TVariant>& args, size_t count, const char* member);
[[noreturn]] void ThrowUnknownMember(const std::string& progId, int32_t dispid, TInvokeKind kind);

}  // namespace kavrin::automation
