/*
 * Turns automation calls into BitBus requests for a channel shared through the factory. The line
 * settings (port, speed, link type) change only while the object has no channel and no factory
 * step is pending. SetConnected marks the client busy and asks the factory for a channel or gives
 * it back; the factory later settles FChan and FBusy. Each request method fills a TChanTask,
 * checks that a frame can be built, and hands it to the channel's AddTask, while results come back
 * through the TBBClient into FireFromChannel. All of this state is guarded by FClient->FLock,
 * which the factory shares.
 */
#include "server/bitbus/bb_com_master.h"

#include <fmt/format.h>

#include "platform/automation/type_library.h"
#include "proto/kavrinsrv.pb.h"
#include "server/bitbus/bitbus_frames.h"

namespace kavrin {

using automation::EAutomationError;
using automation::TInvokeKind;

namespace {

using TGuard = std::lock_guard<std::recursive_mutex>;

// Every request method starts with the same arguments (QID, BBAddr, Addr, Retries, Period, Before,
// Between, Betweens: a TReq); the write methods' value and ReadMem's length come right after them.
constexpr size_t kRequestHeadArgs = 8;
// Index of the first argument after the head: ReadMem's length or a write method's value, args[8].
constexpr size_t kArgAfterHead = kRequestHeadArgs;

// Both bounds are inclusive; a value outside them raises EAutomationError naming the argument.
void CheckRange(int64_t v, int64_t lo, int64_t hi, const char* what) {
  if (v < lo || v > hi)
    throw EAutomationError(fmt::format("BBComMaster: {} must be from {} to {}, got {}", what, lo, hi, v));
}

}  // namespace

// The client keeps this object as owner and FireFromChannel as its callback, so channel events
// reach FireEvent until Detach.
TBBComMaster::TBBComMaster()
    : FFactory(BBComFactory()), FClient(std::make_shared<TBBClient>(this, &TBBComMaster::FireFromChannel)) {
  if (!FFactory) throw EAutomationError("BBComMaster: the BitBus channel factory is not running");
}

TBBComMaster::~TBBComMaster() {
  // Detaching first means no event is fired into an object that is being destroyed.
  FClient->Detach();
  std::shared_ptr<TBBComMasterChan> chan;
  {
    TGuard g(FClient->FLock);
    FClient->FAlive = false;
    // While busy the factory's pending step settles the channel: a new one is let go at once, a released
    // one is released there. Otherwise the channel is ours to free.
    if (!FClient->FBusy) chan = std::move(FClient->FChan);
    // In the busy case the pointer is only dropped here, not freed.
    FClient->FChan.reset();
  }
  // The channel is freed with the moved-out pointer after FLock has been left.
  if (chan) FFactory->FreeChan(FClient, chan);
}

void TBBComMaster::ClientLost() {
  // Nothing to do before destruction: the destructor frees the channel.
}

// Matches TBBClient::TFire; owner is the this given at construction.
void TBBComMaster::FireFromChannel(void* owner, int32_t dispid, std::vector<TVariant>& args) {
  static_cast<TBBComMaster*>(owner)->FireEvent(dispid, std::move(args));
}

std::string TBBComMaster::ProgID() const {
  return automation::kProgIdBBComMaster;
}

std::vector<std::string> TBBComMaster::Interfaces() const {
  return {automation::kIidIBBComMaster};
}

std::string TBBComMaster::GetComPort() {
  TGuard g(FClient->FLock);
  return FCPort;
}
void TBBComMaster::SetComPort(const std::string& v) {
  TGuard g(FClient->FLock);
  // The write is silently ignored while a channel is held or a factory step is pending; the same
  // holds for speed and link type.
  if (!FClient->FBusy && !FClient->FChan) FCPort = v;
}
int32_t TBBComMaster::GetComSpeed() {
  TGuard g(FClient->FLock);
  return FCSpeed;
}
void TBBComMaster::SetComSpeed(int32_t v) {
  CheckRange(v, 1, 4000000, "ComSpeed");
  TGuard g(FClient->FLock);
  if (!FClient->FBusy && !FClient->FChan) FCSpeed = v;
}
int32_t TBBComMaster::GetLinkType() {
  TGuard g(FClient->FLock);
  return FLinkType;
}
void TBBComMaster::SetLinkType(int32_t v) {
  CheckRange(v, bbcRS232, bbcRS485, "LinkType");
  TGuard g(FClient->FLock);
  if (!FClient->FBusy && !FClient->FChan) FLinkType = v;
}

bool TBBComMaster::GetConnected() {
  TGuard g(FClient->FLock);
  // Stays false while a GetChan is still pending, since FChan is set only by the factory.
  return FClient->FChan != nullptr;
}

void TBBComMaster::SetConnected(bool v) {
  TGuard g(FClient->FLock);
  // While a factory step is pending, any put is ignored; putting the state already held does
  // nothing either.
  if (FClient->FBusy) return;
  if (v && !FClient->FChan) {
    FClient->FBusy = true;
    FFactory->GetChan(FClient, FCPort, FCSpeed, FLinkType);
  } else if (!v && FClient->FChan) {
    FClient->FBusy = true;
    FFactory->ReleaseChan(FClient, FClient->FChan);
  }
}

int32_t TBBComMaster::GetBBAddress() {
  TGuard g(FClient->FLock);
  return FBBAddress;
}
void TBBComMaster::SetBBAddress(int32_t v) {
  CheckRange(v, 0, 255, "BBAddress");
  TGuard g(FClient->FLock);
  FBBAddress = v;
}
int32_t TBBComMaster::GetRetries() {
  TGuard g(FClient->FLock);
  return FRetries;
}
void TBBComMaster::SetRetries(int32_t v) {
  TGuard g(FClient->FLock);
  // Stored as given, with no range check.
  FRetries = v;
}
int32_t TBBComMaster::GetBefore() {
  TGuard g(FClient->FLock);
  return FBefore;
}
void TBBComMaster::SetBefore(int32_t v) {
  CheckRange(v, 0, INT32_MAX, "Before");
  TGuard g(FClient->FLock);
  FBefore = v;
}
int32_t TBBComMaster::GetBetween() {
  TGuard g(FClient->FLock);
  return FBetween;
}
void TBBComMaster::SetBetween(int32_t v) {
  CheckRange(v, 0, INT32_MAX, "Between");
  TGuard g(FClient->FLock);
  FBetween = v;
}
int32_t TBBComMaster::GetBetweens() {
  TGuard g(FClient->FLock);
  return FBetweenS;
}
void TBBComMaster::SetBetweens(int32_t v) {
  CheckRange(v, bbcSmallBetween, bbcBigBetween, "Betweens");
  TGuard g(FClient->FLock);
  FBetweenS = v;
}

// Checks every range before building the task, so a bad argument raises before anything is queued;
// r.Addr becomes ParMemAddr.
void TBBComMaster::Queue(TChanTaskType ATT, const TReq& r, int32_t AMemLength, const TVariant& AValue) {
  CheckRange(r.BBAddr, 0, 255, "BBAddr");
  CheckRange(r.Period, 0, INT32_MAX, "Period");
  CheckRange(r.Before, 0, INT32_MAX, "Before");
  CheckRange(r.Between, 0, INT32_MAX, "Between");
  CheckRange(r.Betweens, bbcSmallBetween, bbcBigBetween, "Betweens");
  auto t = std::make_unique<TChanTask>();
  t->Int = FClient;
  t->TT = ATT;
  t->QID = r.QID;
  t->BBAddr = r.BBAddr;
  t->ParMemAddr = r.Addr;
  t->Retries = r.Retries;
  t->Period = r.Period;
  t->Before = r.Before;
  t->Between = r.Between;
  t->Betweens = r.Betweens;
  t->MemLength = AMemLength;
  t->Value = AValue;
  // A request without a frame (too long, a value that cannot be sent) is refused here, not on the line.
  try {
    std::array<uint8_t, TBBReceiver::kIOBufSize> scratch{};
    // A trial build into a scratch buffer, always as RS-232 whatever the link type; its bytes are
    // discarded, and only the failure matters.
    BuildChanRequest(*t, bbcRS232, scratch);
  } catch (const std::exception& e) {
    // Any frame error is rethrown as an automation error carrying its message.
    throw EAutomationError(std::string("BBComMaster: ") + e.what());
  }
  TGuard g(FClient->FLock);
  // Without a channel, or while a factory step is pending, the request is dropped without an error
  // or event.
  if (FClient->FBusy || !FClient->FChan) return;
  FClient->FChan->AddTask(std::move(t));
}

void TBBComMaster::QueueExchange(int32_t QID, int32_t APeriod, int32_t AParAddr, const TVariant& ABytes) {
  TReq r{};
  {
    TGuard g(FClient->FLock);
    // Takes the current settings as one consistent snapshot; Queue then takes the lock again on
    // its own.
    r = TReq{QID, FBBAddress, AParAddr, FRetries, APeriod, FBefore, FBetween, FBetweenS};
  }
  Queue(ctExchange, r, 0, ABytes);
}

void TBBComMaster::Exchange(int32_t QID, int32_t APeriod, const TVariant& AValue) {
  QueueExchange(QID, APeriod, 0, AValue);
}

void TBBComMaster::Init(int32_t QID) {
  // A single exchange (period 0) of the two bytes 0x45, 0x00 with parameter address 0x4500.
  QueueExchange(QID, 0, 0x4500,
                TVariant::Array({TVariant(uint8_t{0x45}), TVariant(uint8_t{0x00})}, 0, varByte));
}

// Sums the byte size of each type code: 2 for codes 2 and 18, 4 for 3, 4 and 19, 1 for any other.
// For example, {2, 3, 17} gives 2 + 4 + 1 = 7. A code that cannot convert counts 0.
int TBBComMaster::ArchiveRecordSize(const TVariant& DataType) {
  auto sizeOf = [](const TVariant& v) {
    int16_t code;
    try {
      code = static_cast<int16_t>(v.ToInt32());
    } catch (const std::exception&) {
      return 0;
    }
    switch (code) {
      case 2:
      case 18:
        return 2;
      case 3:
      case 4:
      case 19:
        return 4;
      default:
        return 1;
    }
  };
  if (!DataType.IsArray()) return sizeOf(DataType);
  int size = 0;
  // Only one-dimensional arrays are measured; any other shape gives size 0.
  if (DataType.DimCount() != 1) return 0;
  for (int i = DataType.LowBound(); i <= DataType.HighBound(); ++i) size += sizeOf(DataType[i]);
  return size;
}

// Builds the exchange bytes: 0x18 for a nonzero Bank or 0x08 otherwise, the address high then low
// byte, one 0x20 per record byte, and a closing 0x00. For example, Bank 1, Address 0x1234 and size
// 7 give 18 12 34, seven 20s and 00: 11 bytes. Only the low 16 bits of Address reach the bytes,
// while the whole value goes as ParMemAddr.
void TBBComMaster::ReadArchiv(int32_t QID, int32_t Bank, uint32_t Address, const TVariant& DataType) {
  const int size = ArchiveRecordSize(DataType);
  std::vector<TVariant> bytes;
  bytes.reserve(static_cast<size_t>(size) + 4);
  bytes.emplace_back(uint8_t{Bank != 0 ? uint8_t{0x18} : uint8_t{0x08}});
  bytes.emplace_back(static_cast<uint8_t>((Address >> 8) & 0xFF));
  bytes.emplace_back(static_cast<uint8_t>(Address & 0xFF));
  for (int k = 0; k < size; ++k) bytes.emplace_back(uint8_t{0x20});
  bytes.emplace_back(uint8_t{0x00});
  QueueExchange(QID, 0, static_cast<int32_t>(Address), TVariant::Array(std::move(bytes), 0, varByte));
}

void TBBComMaster::FreeTask(int32_t QID) {
  TGuard g(FClient->FLock);
  if (FClient->FBusy || !FClient->FChan) return;
  // Frees only this client's tasks with that QID; other objects sharing the channel keep theirs.
  FClient->FChan->FreeTask(FClient.get(), QID);
}

void TBBComMaster::FreeAllTasks() {
  TGuard g(FClient->FLock);
  if (FClient->FBusy || !FClient->FChan) return;
  FClient->FChan->FreeAllTasks(FClient.get());
}

void TBBComMaster::Invoke(const std::string&, int32_t dispid, TInvokeKind kind, std::vector<TVariant>& args,
                          TVariant& result) {
  using D = kavrinsrv::IBBComMaster;
  using automation::RequireArgs;
  auto i32 = [&](size_t k) { return args[k].ToInt32(); };
  // Checks that at least n arguments are present, then reads the head in order: QID, BBAddr, Addr,
  // Retries, Period, Before, Between, Betweens.
  auto req = [&](const char* name, size_t n) {
    RequireArgs(args, n, name);
    return TReq{i32(0), i32(1), i32(2), i32(3), i32(4), i32(5), i32(6), i32(7)};  // the head
  };
  if (kind == TInvokeKind::PropertyGet) {
    switch (dispid) {
      case D::ComPort:
        result = TVariant(GetComPort());
        return;
      case D::ComSpeed:
        result = TVariant(GetComSpeed());
        return;
      case D::Connected:
        result = TVariant(GetConnected());
        return;
      case D::LinkType:
        result = TVariant(GetLinkType());
        return;
      case D::BBAddress:
        // BBAddress is handed out as a byte variant; SetBBAddress keeps it within 0..255.
        result = TVariant(static_cast<uint8_t>(GetBBAddress()));
        return;
      case D::Retries:
        result = TVariant(GetRetries());
        return;
      case D::Before:
        result = TVariant(GetBefore());
        return;
      case D::Between:
        result = TVariant(GetBetween());
        return;
      case D::Betweens:
        result = TVariant(GetBetweens());
        return;
      default:
        break;
    }
  } else if (kind == TInvokeKind::PropertyPut) {
    // Every property put takes its value from args[0].
    RequireArgs(args, 1, "property");
    switch (dispid) {
      case D::ComPort:
        SetComPort(args[0].ToString());
        return;
      case D::ComSpeed:
        SetComSpeed(i32(0));
        return;
      case D::Connected:
        SetConnected(args[0].ToBool());
        return;
      case D::LinkType:
        SetLinkType(i32(0));
        return;
      case D::BBAddress:
        SetBBAddress(i32(0));
        return;
      case D::Retries:
        SetRetries(i32(0));
        return;
      case D::Before:
        SetBefore(i32(0));
        return;
      case D::Between:
        SetBetween(i32(0));
        return;
      case D::Betweens:
        SetBetweens(i32(0));
        return;
      default:
        break;
    }
  } else if (kind == TInvokeKind::Method) {
    switch (dispid) {
      case D::ReadInt:
        Queue(ctReadInt, req("ReadInt", kRequestHeadArgs), 0, TVariant());
        return;
      case D::ReadFloat:
        Queue(ctReadFloat, req("ReadFloat", kRequestHeadArgs), 0, TVariant());
        return;
      case D::ReadStr:
        Queue(ctReadStr, req("ReadStr", kRequestHeadArgs), 0, TVariant());
        return;
      case D::ReadMem: {
        const TReq r = req("ReadMem", kRequestHeadArgs + 1);
        // The length to read is the ninth argument, args[8].
        Queue(ctReadMem, r, i32(kArgAfterHead), TVariant());
        return;
      }
      case D::WriteInt: {
        const TReq r = req("WriteInt", kRequestHeadArgs + 1);
        Queue(ctWriteInt, r, 0, TVariant(i32(kArgAfterHead)));
        return;
      }
      case D::WriteFloat: {
        const TReq r = req("WriteFloat", kRequestHeadArgs + 1);
        Queue(ctWriteFloat, r, 0, TVariant(args[kArgAfterHead].ToDouble()));
        return;
      }
      case D::WriteStr: {
        const TReq r = req("WriteStr", kRequestHeadArgs + 1);
        Queue(ctWriteStr, r, 0, TVariant(args[kArgAfterHead].ToString()));
        return;
      }
      case D::WriteMem: {
        const TReq r = req("WriteMem", kRequestHeadArgs + 1);
        // The value variant goes on unchanged; Queue's trial build refuses one that has no frame.
        Queue(ctWriteMem, r, 0, args[kArgAfterHead]);
        return;
      }
      case D::Run:
        Queue(ctRun, req("Run", kRequestHeadArgs), 0, TVariant());
        return;
      case D::FreeAllTasks:
        FreeAllTasks();
        return;
      case D::FreeTask:
        RequireArgs(args, 1, "FreeTask");
        FreeTask(i32(0));
        return;
      case D::Exchange:
        RequireArgs(args, 3, "Exchange");
        // Exchange takes only QID, period and bytes; address, retries and timing come from the
        // object's current settings.
        Exchange(i32(0), i32(1), args[2]);
        return;
      case D::Init:
        RequireArgs(args, 1, "Init");
        Init(i32(0));
        return;
      case D::ReadArchiv:
        RequireArgs(args, 4, "ReadArchiv");
        // Arguments in order: QID, Bank, Address as unsigned, then the type code or array of
        // codes.
        ReadArchiv(i32(0), i32(1), args[2].ToUInt32(), args[3]);
        return;
      default:
        break;
    }
  }
  // Every dispid or kind not handled above ends here.
  automation::ThrowUnknownMember(ProgID(), dispid, kind);
}

void RegisterBBComMasterClass(automation::TAutomationServer& server) {
  // Each instance is a new TBBComMaster, whose constructor raises when the channel factory is not
  // running.
  server.RegisterClass({automation::kClsidBBComMaster, automation::kProgIdBBComMaster,
                        [] { return std::make_shared<TBBComMaster>(); }});
}

}  // namespace kavrin
