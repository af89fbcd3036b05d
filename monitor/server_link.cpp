/*
 * Drives the exchange server's transport and Modbus master objects through client proxies and
 * turns their callbacks into Qt signals on the thread of the owning object. The link connects to
 * the server, registers this process, sets the RS-485 properties and asks to connect; a state
 * change to up binds the master to the transport id, while a state change to down or a lost
 * connection drops everything. The master turns each request into a task array of a call code and
 * its arguments. Both objects bump a generation counter on each rebind or drop, so callbacks
 * queued for an older server object are discarded.
 */
#include "monitor/server_link.h"

#include <unistd.h>

#include <QMetaObject>
#include <QPointer>

#include "platform/automation/client.h"

namespace kavrin::monitor {

using automation::TAnyMasterClient;
using automation::TAnyTransportClient;
using automation::TClientConnection;

namespace {

// The transport kind, first item of the link's property array.
constexpr uint8_t kTransportRS485 = 1;
// Call codes that open each task array sent to the master.
enum : uint8_t {
  kGetDevName = 1,
  kReadHoldRegs = 2,
  kWriteHoldRegs = 3,
  kReadInputRegs = 4,
  kReadTimeArch = 8,
  kReadIndexArch = 9
};

TVariant Call(uint8_t c) {
  return TVariant(c);
}
TVariant I(int32_t v) {
  return TVariant(v);
}

}  // namespace

TMonitorRS485Link::TMonitorRS485Link(QObject* parent) : QObject(parent) {
  qRegisterMetaType<kavrin::TVariant>("kavrin::TVariant");
}

TMonitorRS485Link::~TMonitorRS485Link() {
  Drop();
}

void TMonitorRS485Link::Drop() {
  // Bumping the generation first makes every event already queued from this connection stale
  // before its objects go.
  ++FGeneration;
  // The master is unbound with id -1, releasing its proxy while the connection still exists.
  if (FMaster) FMaster->BindTransportID(FConn, -1);
  if (FAT) {
    try {
      FAT->SetConnected(false);
      FAT->UnregisterProcess(static_cast<uint32_t>(getpid()));
      FAT->Release();
    } catch (const std::exception&) {
      // The server is gone already; nothing of ours is left there.
    }
    FAT.reset();
  }
  if (FConn) FConn->Close();
  FConn.reset();
}

void TMonitorRS485Link::SetLiveChannel(bool value) {
  // On a drop the window hears of it only when the channel was live; a request still pending had
  // not reported up.
  if (!value) {
    FRequested = false;
    const bool was = FLiveChannel;
    FLiveChannel = false;
    Drop();
    if (was) emit OnChangeConnected(false);
    return;
  }
  // A second request while one is pending or the channel is up does nothing; the answer still
  // comes once, through StateChanged.
  if (FRequested || FLiveChannel) return;
  FRequested = true;
  // The callbacks capture this generation and a guarded pointer, so they do nothing after a drop
  // or after this object is destroyed.
  const int generation = ++FGeneration;
  QPointer<TMonitorRS485Link> self(this);
  try {
    FConn = TClientConnection::ConnectRunningOrNew(Endpoint);
    FAT = std::make_unique<TAnyTransportClient>(FConn);
    FAT->RegisterProcess(static_cast<uint32_t>(getpid()));
    FAT->OnStateChanged([self, generation](int32_t, int32_t newState, int32_t id) {
      // Server events arrive on the client library's thread; the window's handlers run on ours.
      QMetaObject::invokeMethod(
          self.data(),
          [self, generation, newState, id] {
            // Run on the link's thread; the check rejects events of a connection dropped since.
            if (self && self->FGeneration == generation) self->StateChanged(newState, id);
          },
          Qt::QueuedConnection);
    });
    FConn->SetOnDisconnected([self, generation](const std::string&) {
      QMetaObject::invokeMethod(
          self.data(),
          [self, generation] {
            // A lost connection is handled as state 0 with no transport id, i.e. the link going
            // down.
            if (self && self->FGeneration == generation) self->StateChanged(0, -1);
          },
          Qt::QueuedConnection);
    });
    // The property array: transport kind, port name, speed code, answer delay, byte timeout,
    // retries, last-byte time.
    FAT->SetProps(TVariant::Array({TVariant(kTransportRS485), TVariant(Port.toStdString()), I(Speed),
                                   I(AnswerDelay), I(ByteTimeout), I(Retries), I(LastByteTime)}));
    // The outcome arrives later as a state change; FLiveChannel stays false until then.
    FAT->SetConnected(true);
  } catch (const std::exception&) {
    // No server object, or it refused the settings: the link stays down and the window hears so.
    Drop();
    FRequested = false;
    // Queued rather than emitted at once, so the handler does not run inside the caller's own
    // SetLiveChannel.
    QMetaObject::invokeMethod(
        this,
        [self] {
          if (self) emit self->OnChangeConnected(false);
        },
        Qt::QueuedConnection);
  }
}

void TMonitorRS485Link::StateChanged(int32_t newState, int32_t id) {
  // States other than 0 and 1 are ignored.
  if (newState != 0 && newState != 1) return;
  // Up needs state 1 with a real transport id; state 1 with id -1 counts as down.
  const bool up = newState == 1 && id != -1;
  if (up) {
    // The master gets the transport id so its tasks go over this link.
    if (FMaster) FMaster->BindTransportID(FConn, id);
    FLiveChannel = true;
  } else {
    FRequested = false;
    FLiveChannel = false;
    Drop();
  }
  emit OnChangeConnected(FLiveChannel);
}

TMonitorModbusMaster::TMonitorModbusMaster(QObject* parent) : QObject(parent) {
  qRegisterMetaType<kavrin::TVariant>("kavrin::TVariant");
}

TMonitorModbusMaster::~TMonitorModbusMaster() {
  if (FAM) {
    try {
      FAM->Release();
    } catch (const std::exception&) {
    }
  }
}

void TMonitorModbusMaster::BindTransportID(const std::shared_ptr<TClientConnection>& conn, int32_t id) {
  // Each bind or unbind makes results still queued from the previous master object stale.
  ++FGeneration;
  if (FAM) {
    try {
      FAM->UnregisterProcess(static_cast<uint32_t>(getpid()));
      FAM->Release();
    } catch (const std::exception&) {
    }
    FAM.reset();
  }
  // id -1 or no connection only unbinds: requests do nothing until the next bind.
  if (id == -1 || !conn) return;
  const int generation = FGeneration;
  QPointer<TMonitorModbusMaster> self(this);
  try {
    FAM = std::make_unique<TAnyMasterClient>(conn);
    FAM->RegisterProcess(static_cast<uint32_t>(getpid()));
    FAM->OnExchange([self, generation](const TVariant& r) {
      QMetaObject::invokeMethod(
          self.data(),
          [self, generation, r] {
            // A result needs an array of at least six items; the five after the first are QID,
            // Modbus address, function number, value and result code.
            if (!self || self->FGeneration != generation || !r.IsArray() || r.Count() < 6) return;
            const int lb = r.LowBound();
            emit self->OnExchange(r[lb + 1].ToInt32(), r[lb + 2].ToInt32(), r[lb + 3].ToInt32(), r[lb + 4],
                                  r[lb + 5].ToInt32());
          },
          Qt::QueuedConnection);
    });
    // The properties reach the new master before it is given the transport.
    ApplyProps();
    FAM->SetTransportID(id);
  } catch (const std::exception& e) {
    // On failure the master stays unbound and the window gets the server's text.
    FAM.reset();
    emit OnFailure(QString::fromStdString(e.what()));
  }
}

void TMonitorModbusMaster::ApplyProps() {
  if (!FAM) return;
  // Modbus, address, RTU, no parity, retries, byte values in whole registers, no function merging.
  FAM->SetProps(TVariant::Array({TVariant(uint8_t{0}), I(FDeviceAddress), TVariant(uint8_t{0}),
                                 TVariant(uint8_t{0}), I(Retries), TVariant(true), TVariant(false)}));
}

void TMonitorModbusMaster::SetDeviceAddress(int32_t address) {
  // Without a bound master the address is only stored; ApplyProps sends it on the next bind.
  FDeviceAddress = address;
  try {
    ApplyProps();
  } catch (const std::exception& e) {
    emit OnFailure(QString::fromStdString(e.what()));
  }
}

void TMonitorModbusMaster::AddTask(const TVariant& task) {
  // Without a bound master a request is dropped, not queued.
  if (!FAM) return;
  try {
    FAM->AddTask(task);
  } catch (const std::exception& e) {
    emit OnFailure(QString::fromStdString(e.what()));
  }
}

void TMonitorModbusMaster::GetDeviceName(int32_t qid) {
  // Each task is an array: call code, the QID its result will carry, then the call's arguments.
  AddTask(TVariant::Array({Call(kGetDevName), I(qid)}));
}

void TMonitorModbusMaster::ReadHoldRegs(int32_t qid, int32_t period, int32_t reg, int32_t dataType,
                                        int32_t count) {
  AddTask(TVariant::Array({Call(kReadHoldRegs), I(qid), I(period), I(reg), I(dataType), I(count)}));
}

void TMonitorModbusMaster::ReadInputRegs(int32_t qid, int32_t period, int32_t reg, int32_t dataType,
                                         int32_t count) {
  AddTask(TVariant::Array({Call(kReadInputRegs), I(qid), I(period), I(reg), I(dataType), I(count)}));
}

void TMonitorModbusMaster::WriteHoldRegs(int32_t qid, int32_t period, int32_t reg, const TVariant& value) {
  AddTask(TVariant::Array({Call(kWriteHoldRegs), I(qid), I(period), I(reg), value}));
}

void TMonitorModbusMaster::ReadTimeArch(int32_t qid, int32_t archNum, int32_t count, int32_t year,
                                        int32_t month, int32_t day, int32_t hour, int32_t min, int32_t sek,
                                        const TVariant& dataType) {
  AddTask(TVariant::Array({Call(kReadTimeArch), I(qid), I(archNum), I(count), I(year), I(month), I(day),
                           I(hour), I(min), I(sek), dataType}));
}

void TMonitorModbusMaster::ReadIndexArch(int32_t qid, int32_t archNum, int32_t count, int32_t index,
                                         const TVariant& dataType) {
  AddTask(TVariant::Array({Call(kReadIndexArch), I(qid), I(archNum), I(count), I(index), dataType}));
}

void TMonitorModbusMaster::FreeTask(int32_t qid) {
  if (!FAM) return;
  try {
    FAM->FreeTask(qid);
  } catch (const std::exception& e) {
    emit OnFailure(QString::fromStdString(e.what()));
  }
}

}  // namespace kavrin::monitor
