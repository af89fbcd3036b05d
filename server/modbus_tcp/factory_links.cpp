/*
 * Runs the frontend's requests on server-factory links, each with its own Modbus master. A request
 * that finds its link closed is queued, and a new thread runs Open, which creates the transport
 * and master and then sends or fails every queued request; an idle thread closes links that stay
 * unused. Each request goes to the master as an mbExchange property array, and ResultOf turns the
 * master's result array into a TLinkResult. Results return through the shared gate to Finished,
 * which matches them by generation, so a late result of a closed master leaves a newer opening
 * alone. FLock guards all link state, and opening and sending run outside it.
 */
#include "server/modbus_tcp/factory_links.h"

#include <fmt/format.h>
#include <pthread.h>

#include <exception>

#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"
#include "server/modbus/modbus_master.h"

namespace kavrin::mbtcp {
namespace {

using Clock = std::chrono::steady_clock;

// The code comes from element 5 of the exchange result array, and an unreadable code counts as
// mbcUnknownError. On mbcOK the PDU is the function byte from element 3 followed by each byte of
// the value array. For example, code 0, function 3 and value {2, 0, 7} give Pdu {3, 2, 0, 7}. For
// any other code, a non-negative exceptionCode makes an Exception with that code. Otherwise
// mbcNoTransport gives LinkFailed, mbcWrongType gives Refused, and every other code gives
// NoAnswer.
TLinkResult ResultOf(const TVariant& result, int32_t exceptionCode) {
  TLinkResult r;
  int32_t code = mbcUnknownError;
  try {
    code = result[5].ToInt32();
  } catch (const std::exception&) {
  }
  r.Code = code;
  if (code == mbcOK) {
    r.Kind = TLinkResult::Answer;
    // The answer's bytes after address and function; the function is the request's (the master checks).
    r.Pdu.push_back(static_cast<uint8_t>(result[3].ToInt32()));
    const TVariant& value = result[4];
    // A value that is not an array leaves the PDU as the function byte alone.
    if (value.IsArray())
      for (int i = value.LowBound(); i <= value.HighBound(); ++i)
        r.Pdu.push_back(static_cast<uint8_t>(value[i].ToInt32()));
    return r;
  }
  if (exceptionCode >= 0) {
    r.Kind = TLinkResult::Exception;
    r.Code = exceptionCode;
    return r;
  }
  switch (code) {
    case mbcNoTransport:
      r.Kind = TLinkResult::LinkFailed;
      break;
    case mbcWrongType:
      r.Kind = TLinkResult::Refused;
      break;
    default:  // no answer, checksum, short or misaddressed answers after every attempt
      r.Kind = TLinkResult::NoAnswer;
  }
  return r;
}

// Follows TState's order Closed, Opening, Open as 0, 1, 2; any value above 1 reads "open".
const char* StateName(int s) {
  return s == 0 ? "closed" : s == 1 ? "opening" : "open";
}

}  // namespace

// Every spec becomes a Closed link. The idle thread starts last, once FLinks is complete, because
// it walks FLinks under FLock.
TFactoryLinks::TFactoryLinks(TServerFactory& factory, std::vector<TLinkSpec> links, uint32_t idleMs)
    : FFactory(factory), FIdle(idleMs) {
  for (TLinkSpec& s : links) {
    auto l = std::make_unique<TLink>();
    l->Spec = std::move(s);
    FLinks.push_back(std::move(l));
  }
  FGate->Owner = this;
  FIdleThread = std::thread([this] { IdleLoop(); });
}

// The gate is cleared first, so results that masters still held by the factory report later are
// dropped instead of reaching this object. Next the idle thread is stopped and joined, and the
// opening threads are joined, since they may still be sending their waiting requests. Only then is
// each open link closed.
TFactoryLinks::~TFactoryLinks() {
  {
    std::lock_guard<std::mutex> g(FGate->Lock);
    FGate->Owner = nullptr;
  }
  {
    std::lock_guard<std::mutex> g(FLock);
    FStop = true;
  }
  FStopChanged.notify_all();
  FIdleThread.join();
  for (auto& l : FLinks)
    if (l->Opener.joinable()) l->Opener.join();
  std::lock_guard<std::mutex> g(FLock);
  for (auto& l : FLinks)
    if (l->State == TState::Open) CloseLocked(*l, "server stop");
}

// Under FLock, an open link gives the request a QID and counts it as outstanding. QIDs run from 1
// to INT32_MAX and then wrap to 1. Any other link queues the request, and a Closed link also
// starts an opening thread. After stop, the request is answered LinkFailed with mbcNoTransport.
// Send and done always run after FLock is released.
void TFactoryLinks::Submit(size_t link, uint8_t devAddr, std::vector<uint8_t> pdu, TLinkDone done) {
  std::shared_ptr<TModBusMaster> master;
  int32_t qid = 0;
  uint64_t generation = 0;
  bool waits = false;    // queued until its link has opened
  std::thread finished;  // the last opening attempt, joined outside the lock (it may still be answering)
  {
    std::lock_guard<std::mutex> g(FLock);
    TLink& l = *FLinks.at(link);
    l.LastUsed = Clock::now();
    if (FStop) {
      // Answered below, outside the lock.
    } else if (l.State == TState::Open) {
      master = l.Master;
      generation = l.Generation;
      qid = l.NextQID;
      l.NextQID = l.NextQID == INT32_MAX ? 1 : l.NextQID + 1;
      ++l.Outstanding;
    } else {
      l.Waiting.push_back(TWaiting{devAddr, std::move(pdu), std::move(done)});
      waits = true;
      if (l.State == TState::Closed) {
        l.State = TState::Opening;
        // Assigning over a joinable std::thread terminates the program, so the old opener is moved
        // out before the new one is stored.
        finished = std::move(l.Opener);
        l.Opener = std::thread([this, link] { Open(link); });
      }
    }
  }
  if (finished.joinable()) finished.join();
  // A queued request is answered by Open, after the opening succeeds or fails.
  if (waits) return;
  if (!master) {
    done(TLinkResult{TLinkResult::LinkFailed, mbcNoTransport, {}});
    return;
  }
  Send(link, generation, master, qid, devAddr, pdu, std::move(done));
}

void TFactoryLinks::Send(size_t link, uint64_t generation, const std::shared_ptr<TModBusMaster>& master,
                         int32_t qid, uint8_t devAddr, const std::vector<uint8_t>& pdu, TLinkDone done) {
  // Builds the property array in the mbExchange task order: call type, QID, device address,
  // function, period 0, data. The data is the PDU after its function byte, as a byte array from
  // index 0, or an empty variant when the PDU has only a function byte. For example, PDU {3, 0,
  // 10, 0, 2} gives function 3 and data {0, 10, 0, 2}.
  std::vector<TVariant> data;
  data.reserve(pdu.size());
  for (size_t i = 1; i < pdu.size(); ++i) data.emplace_back(pdu[i]);
  const TVariant props = TVariant::Array(
      {TVariant(int32_t{mbExchange}), TVariant(qid), TVariant(devAddr), TVariant(pdu[0]),
       TVariant(int32_t{0}), data.empty() ? TVariant() : TVariant::Array(std::move(data), 0, varByte)});
  const bool broadcast = devAddr == 0;
  // Only a broadcast keeps a copy of its request; a unicast's empty echo leaves the device's
  // answer as it is.
  std::vector<uint8_t> echo = broadcast ? pdu : std::vector<uint8_t>{};
  // The callback captures the shared gate instead of this, so it may run after destruction. It
  // reports to Finished only while the gate has an owner, holding the gate lock so the destructor
  // cannot clear the owner mid-call. done is called after that lock is released.
  master->AddRequest(props, [gate = FGate, link, generation, done = std::move(done), echo = std::move(echo)](
                                const TVariant& result, int32_t exceptionCode) {
    TLinkResult r = ResultOf(result, exceptionCode);
    // A broadcast is not answered by the devices; the client is told it went out.
    if (r.Kind == TLinkResult::Answer && !echo.empty()) r.Pdu = echo;
    {
      std::lock_guard<std::mutex> g(gate->Lock);
      if (gate->Owner) gate->Owner->Finished(link, generation, r);
    }
    done(std::move(r));
  });
}

// A result from an earlier generation, or from a link that is no longer Open, changes nothing. The
// count is kept from going below zero, and LastUsed is refreshed, so idle time counts from the
// last result.
void TFactoryLinks::Finished(size_t link, uint64_t generation, const TLinkResult& r) {
  std::lock_guard<std::mutex> g(FLock);
  TLink& l = *FLinks[link];
  if (l.Generation != generation || l.State != TState::Open) return;
  if (l.Outstanding > 0) --l.Outstanding;
  l.LastUsed = Clock::now();
  // The link went away under its master: the next request opens it again.
  if (r.Kind == TLinkResult::LinkFailed) CloseLocked(l, "link lost");
}

// Runs on the link's opener thread. The spec is copied under FLock, and the transport and master
// are created without the lock held. Under the lock again, the waiting list is taken, and the link
// becomes Open with a new generation or goes back to Closed. The waiting requests are then sent or
// failed outside the lock.
void TFactoryLinks::Open(size_t link) {
  pthread_setname_np(pthread_self(), "KavrinMbTcpOpen");
  TVariant transportProps, masterProps;
  std::string name;
  {
    std::lock_guard<std::mutex> g(FLock);
    transportProps = FLinks[link]->Spec.TransportProps;
    masterProps = FLinks[link]->Spec.MasterProps;
    name = FLinks[link]->Spec.Name;
  }
  int32_t linkId = kNoID;
  int32_t masterId = kNoID;
  std::shared_ptr<TModBusMaster> master;
  std::string failure;
  try {
    linkId = FFactory.CreateTransportInplace(transportProps);
    if (linkId == kNoID) {
      failure = "the link did not open";
    } else {
      // The master's own callback does nothing; each request's outcome comes from the callback
      // given to AddRequest in Send.
      masterId = FFactory.CreateMaster([](const TVariant&) {}, masterProps);
      master = std::dynamic_pointer_cast<TModBusMaster>(FFactory.GetMaster(masterId));
      if (!master) throw std::runtime_error("the master is not a Modbus master");
      master->SetTransportID(linkId);
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    LogMessage(fmt::format("Modbus TCP: канал {} не открыт: {}", name, failure));
    // The master is freed before the transport it was given.
    if (masterId != kNoID) FFactory.FreeMaster(masterId);
    if (linkId != kNoID) FFactory.ReleaseTransport(linkId);
  } else {
    LogMessage(
        fmt::format("Modbus TCP: канал {} открыт: транспорт [{}], мастер [{}]", name, linkId, masterId));
  }
  std::vector<TWaiting> waiting;
  std::vector<int32_t> qids;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> g(FLock);
    TLink& l = *FLinks[link];
    // The list is taken in the same locked step that changes the state. So this step takes every
    // request queued while the link was Opening, and later requests either find the link Open or
    // start a new opening.
    waiting.swap(l.Waiting);
    l.LastUsed = Clock::now();
    if (failure.empty()) {
      l.State = TState::Open;
      generation = ++l.Generation;
      l.LinkID = linkId;
      l.MasterID = masterId;
      l.Master = master;
      // Each QID and outstanding count is reserved under the lock before sending. That way
      // Finished finds every request already counted, and the idle thread does not close the link
      // while any request is pending.
      for (size_t i = 0; i < waiting.size(); ++i) {
        qids.push_back(l.NextQID);
        l.NextQID = l.NextQID == INT32_MAX ? 1 : l.NextQID + 1;
        ++l.Outstanding;
      }
    } else {
      l.State = TState::Closed;
    }
  }
  for (size_t i = 0; i < waiting.size(); ++i) {
    TWaiting& w = waiting[i];
    if (!failure.empty())
      w.Done(TLinkResult{TLinkResult::LinkFailed, mbcNoTransport, {}});
    else
      Send(link, generation, master, qids[i], w.DevAddr, w.Pdu, std::move(w.Done));
  }
}

// Generation is not changed here, so a result still in flight from this master matches Finished's
// generation check but is then ignored because the link is not Open.
void TFactoryLinks::CloseLocked(TLink& l, const char* why) {
  LogMessage(fmt::format("Modbus TCP: канал {} закрыт ({})", l.Spec.Name, why));
  if (l.MasterID != kNoID) FFactory.FreeMaster(l.MasterID);
  if (l.LinkID != kNoID) FFactory.ReleaseTransport(l.LinkID);
  l.Master.reset();
  l.MasterID = kNoID;
  l.LinkID = kNoID;
  l.State = TState::Closed;
}

// The tick is a quarter of the idle time, kept between 10 ms and 1 s, so a link closes at most
// about one tick after it goes idle. For example, 60000 ms gives 15000 ms, capped to 1000 ms, and
// 20 ms gives 5 ms, raised to 10 ms. FLock is held except while waiting.
void TFactoryLinks::IdleLoop() {
  pthread_setname_np(pthread_self(), "KavrinMbTcpIdle");
  std::unique_lock<std::mutex> g(FLock);
  const auto tick = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(1000),
                                                        std::max(FIdle / 4, std::chrono::milliseconds(10)));
  while (!FStop) {
    FStopChanged.wait_for(g, tick, [this] { return FStop; });
    if (FStop) break;
    const auto now = Clock::now();
    for (auto& l : FLinks)
      if (l->State == TState::Open && l->Outstanding == 0 && now - l->LastUsed >= FIdle)
        CloseLocked(*l, "idle");
  }
}

// A snapshot taken under FLock, so its fields agree with each other.
std::vector<TLinkInfo> TFactoryLinks::Links() {
  std::lock_guard<std::mutex> g(FLock);
  std::vector<TLinkInfo> out;
  for (auto& l : FLinks)
    out.push_back(TLinkInfo{l->Spec.Name, StateName(static_cast<int>(l->State)), l->LinkID, l->MasterID,
                            l->Outstanding});
  return out;
}

}  // namespace kavrin::mbtcp
