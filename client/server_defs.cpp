/*
 * Provides the client side of the automation server. It holds a replaceable handler for user
 * messages, a pool of server sessions keyed by connection kind that run handlers when a link is
 * lost, an event gate that carries server callbacks onto the Qt thread of a target object, and
 * wrappers that create server transport and master objects on demand. The transport and master
 * components build on these wrappers. A transport's state reports bind its link ID to every
 * subscribed master, and each master then creates or releases its own server object and passes the
 * ID on. Masters also hand out query IDs (QIDs) to receivers and route exchange results to them by
 * index.
 */
#include "client/server_defs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QTimer>
#include <QtDebug>
#include <fstream>
#include <map>
#include <utility>

#include "client/client_strings.h"
#include "client/dlg_manager_form.h"
#include "platform/automation/client.h"
#include "platform/ini.h"

namespace kavrin::client {

using automation::TClientConnection;

// ---- messages ----

namespace {

std::mutex g_messageLock;
TMessageHandler g_messageHandler;  // guarded by g_messageLock

void DefaultMessage(const QString& text) {
  // A message box needs a widget application; a core-only application gets a warning line instead.
  if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) {
    QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(), text, QMessageBox::Ok);
    box.exec();  // without a parent the box is centred on the screen
  } else {
    qWarning().noquote() << text;
  }
}

// Failures that reach no caller: a warning line, and the message where one is asked for.
void Warn(const QString& text) {
  qWarning().noquote() << "KavrinClient:" << text;
}

}  // namespace

TMessageHandler SetMessageHandler(TMessageHandler handler) {
  // The previous handler is returned so the caller can put it back; an empty handler brings the
  // default message back.
  std::lock_guard<std::mutex> g(g_messageLock);
  std::swap(g_messageHandler, handler);
  return handler;
}

void ShowMessage(const QString& text) {
  TMessageHandler h;
  {
    std::lock_guard<std::mutex> g(g_messageLock);
    h = g_messageHandler;
  }
  if (h)
    h(text);
  else
    DefaultMessage(text);
}

// ---- remote settings ----

std::string ClientSettingsFileName() {
  // Chooses XDG_CONFIG_HOME when set and non-empty, else $HOME/.config, else /tmp: with only
  // HOME=/home/u set, the file is /home/u/.config/Kavrin/KavrinClient.ini.
  std::string base;
  if (const char* x = getenv("XDG_CONFIG_HOME"); x && *x)
    base = x;
  else if (const char* h = getenv("HOME"); h && *h)
    base = std::string(h) + "/.config";
  else
    base = "/tmp";
  return base + "/Kavrin/KavrinClient.ini";
}

namespace {

std::shared_ptr<TClientConnection> ConnectRemote(const QString& machine) {
  TIniFile ini(ClientSettingsFileName());
  std::string hostPort = machine.trimmed().toStdString();
  if (hostPort.empty())
    throw EAutomationError("RemoteMachineName is empty", automation::kRpcEServerUnavailable);
  // A port counts as given only when the name has exactly one ':' and does not end in ']':
  // "plc:5020" has one, while "plc" and "::1" get the port from the settings file.
  const bool hasPort = hostPort.back() != ']' && hostPort.find(':') != std::string::npos &&
                       hostPort.find(':') == hostPort.rfind(':');
  if (!hasPort) {
    const int port = ini.ReadInteger("Remote", "Port", 0);
    // Ports outside 1..65535, including a missing entry read as 0, are refused before any
    // connection is tried.
    if (port <= 0 || port > 65535)
      throw EAutomationError(
          "No port for " + hostPort + ": name it (host:port) or set [Remote] Port in " + ini.FileName(),
          automation::kRpcEServerUnavailable);
    hostPort += ":" + std::to_string(port);
  }
  automation::TRemoteConnectOptions options;
  options.CaFile = ini.ReadString("Remote", "CaFile", "");
  options.TargetName = ini.ReadString("Remote", "TargetName", "");
  const std::string tokenFile = ini.ReadString("Remote", "TokenFile", "");
  if (tokenFile.empty())
    throw EAutomationError("No client token: set [Remote] TokenFile in " + ini.FileName(),
                           automation::kEAccessDenied);
  struct stat st {};
  if (stat(tokenFile.c_str(), &st) != 0)
    throw EAutomationError("Cannot read the token file " + tokenFile, automation::kEAccessDenied);
  // Any group or other permission bit refuses the file: mode 0600 passes, 0640 does not.
  if ((st.st_mode & 077) != 0)
    throw EAutomationError("The token file " + tokenFile + " must be readable by its owner only",
                           automation::kEAccessDenied);
  std::ifstream in(tokenFile);
  // Only the first line is the token; trailing CR and spaces are stripped, so a file written with
  // CRLF line ends still works.
  std::getline(in, options.Token);
  while (!options.Token.empty() && (options.Token.back() == '\r' || options.Token.back() == ' '))
    options.Token.pop_back();
  if (options.Token.empty())
    throw EAutomationError("The token file " + tokenFile + " holds no token", automation::kEAccessDenied);
  return TClientConnection::ConnectRemote(hostPort, options);
}

std::mutex g_poolLock;
// Keyed by kind and, for remote kinds only, the machine name; weak pointers let sessions end when
// no wrapper holds them, and a dead or expired entry is overwritten by the next Open of that key.
std::map<std::pair<int, std::string>, std::weak_ptr<TServerSession>> g_pool;  // guarded by g_poolLock

}  // namespace

// ---- sessions ----

struct TServerSession::TListeners {
  // Held through a shared pointer that the disconnect callback also holds, so the callback can
  // still run after the session object is gone.
  std::mutex Lock;
  std::map<uint64_t, std::function<void()>> Handlers;  // guarded by Lock
  uint64_t Next = 0;                                   // guarded by Lock
  bool Lost = false;                                   // guarded by Lock
};

std::shared_ptr<TServerSession> TServerSession::Open(TConnectKind kind, const QString& remoteMachineName) {
  if (kind == ckAttachToInterface)
    throw EAutomationError("ckAttachToInterface: attaching to an interface is not supported here",
                           automation::kClassENotRegistered);
  const std::pair<int, std::string> key{kind, kind == ckRemote ? remoteMachineName.toStdString() : ""};
  // The lock is held across the connection attempt, so two concurrent Opens for the same key share
  // one session rather than making two.
  std::lock_guard<std::mutex> g(g_poolLock);
  // ckNewInstance never reuses a pooled session, and it is never added to the pool either.
  if (kind != ckNewInstance) {
    auto it = g_pool.find(key);
    if (it != g_pool.end()) {
      if (auto s = it->second.lock(); s && s->Alive()) return s;
    }
  }
  std::shared_ptr<TClientConnection> connection;
  switch (kind) {
    case ckRunningInstance:
      connection = TClientConnection::ConnectRunning();
      break;
    case ckNewInstance:
      connection = TClientConnection::ConnectNew();
      break;
    case ckRemote:
      connection = ConnectRemote(remoteMachineName);
      break;
    default:
      // Every other kind, such as ckRunningOrNew, attaches to a running server or starts one.
      connection = TClientConnection::ConnectRunningOrNew();
      break;
  }
  std::shared_ptr<TServerSession> s(new TServerSession());
  s->FConnection = connection;
  s->FListeners = std::make_shared<TListeners>();
  // The callback captures the listener block, not the session, so the connection does not keep its
  // own session alive.
  connection->SetOnDisconnected([l = s->FListeners](const std::string& reason) {
    std::map<uint64_t, std::function<void()>> handlers;
    {
      std::lock_guard<std::mutex> g(l->Lock);
      // Lost is set before the handlers are copied, so an AddLostHandler that comes later calls
      // its handler at once instead of registering it; the handlers run outside the lock and may
      // remove themselves.
      l->Lost = true;
      handlers = l->Handlers;
    }
    Warn(QStringLiteral("the server session ended: %1").arg(QString::fromStdString(reason)));
    for (auto& [id, h] : handlers) h();
  });
  if (kind != ckNewInstance) g_pool[key] = s;
  return s;
}

TServerSession::~TServerSession() = default;

bool TServerSession::Alive() const {
  {
    std::lock_guard<std::mutex> g(FListeners->Lock);
    // A reported loss counts even if the connection object still calls itself connected.
    if (FListeners->Lost) return false;
  }
  return FConnection->Connected();
}

uint64_t TServerSession::AddLostHandler(std::function<void()> handler) {
  bool lost;
  uint64_t id;
  {
    std::lock_guard<std::mutex> g(FListeners->Lock);
    // IDs start at 1 and only grow, so 0 can mean "no handler", as TServerObject uses it.
    id = ++FListeners->Next;
    lost = FListeners->Lost;
    if (!lost) FListeners->Handlers[id] = handler;
  }
  // On a session already lost, the handler runs at once on the caller's thread; its ID is still
  // returned, and removing it later changes nothing.
  if (lost) handler();
  return id;
}

void TServerSession::RemoveLostHandler(uint64_t id) {
  std::lock_guard<std::mutex> g(FListeners->Lock);
  FListeners->Handlers.erase(id);
}

// ---- event gate ----

void TEventGate::Post(std::function<void()> fn) {
  // The function runs later on the thread of FTarget through a queued call; the gate is checked
  // both when posting and when running, so a Close in between cancels queued calls, and self keeps
  // the gate alive until then.
  std::lock_guard<std::mutex> g(FLock);
  if (!FTarget) return;
  auto self = shared_from_this();
  QMetaObject::invokeMethod(
      FTarget,
      [self, fn = std::move(fn)] {
        {
          std::lock_guard<std::mutex> g(self->FLock);
          // The lock is released before fn runs, so fn may close this gate, as Disconnect does.
          if (!self->FTarget) return;
        }
        fn();
      },
      Qt::QueuedConnection);
}

void TEventGate::Close() {
  // Close does not wait for a call that is already running.
  std::lock_guard<std::mutex> g(FLock);
  FTarget = nullptr;
}

// ---- client wrappers ----

TServerObject::TServerObject(QObject* parent) : QObject(parent) {}

TServerObject::~TServerObject() {
  // Derived classes disconnect in their own destructors, while DropObject is still theirs.
}

void TServerObject::Connect() {
  // An existing object on a live session is kept; otherwise the stale one is released first.
  if (Connected()) return;
  Disconnect();
  auto session = TServerSession::Open(FConnectKind, FRemoteMachineName);
  auto gate = std::make_shared<TEventGate>(this);
  try {
    // Should creation fail, the gate is closed so callbacks that CreateObject may have registered
    // do nothing; the members are set only after success.
    CreateObject(session->Connection(), gate);
  } catch (...) {
    gate->Close();
    throw;
  }
  FSession = session;
  FGate = gate;
  // The lost handler reaches the wrapper only through the gate, so Disconnect and SessionLost run
  // on the wrapper's thread, and never after this wrapper has disconnected.
  FLostHandler = session->AddLostHandler([gate, this] {
    gate->Post([this] {
      Disconnect();
      SessionLost();
    });
  });
}

void TServerObject::Disconnect() {
  // The gate is closed first, so no queued server event reaches the wrapper while its object is
  // being dropped.
  if (FGate) FGate->Close();
  FGate.reset();
  if (FSession && FLostHandler) FSession->RemoveLostHandler(FLostHandler);
  FLostHandler = 0;
  DropObject();
  FSession.reset();
}

bool TServerObject::Connected() const {
  return FSession && FSession->Alive() && Controller() != nullptr;
}

void TServerObject::Require() {
  // Connects on demand; a failure is logged with its detail and rethrown with the not-connected
  // text, keeping its HResult.
  if (Connected()) return;
  try {
    Connect();
  } catch (const EAutomationError& e) {
    Warn(QString::fromStdString(e.what()));
    throw EAutomationError(strings::NotConnected().toStdString(), e.HResult());
  }
}

bool TServerObject::OffersClientsController() {
  Require();
  return Controller()->OffersClientsController();
}

void TServerObject::RegisterProcess(uint32_t processId) {
  Require();
  Controller()->RegisterProcess(processId);
}

void TServerObject::UnregisterProcess(uint32_t processId) {
  Require();
  Controller()->UnregisterProcess(processId);
}

TAnyTransport::TAnyTransport(QObject* parent) : TServerObject(parent) {}

TAnyTransport::~TAnyTransport() {
  Disconnect();
}

void TAnyTransport::CreateObject(const std::shared_ptr<TClientConnection>& connection,
                                 const std::shared_ptr<TEventGate>& gate) {
  auto object = std::make_unique<automation::TAnyTransportClient>(connection);
  // The server calls this on its own thread; the state is stored and the signal emitted on the
  // wrapper's thread through the gate.
  object->OnStateChanged([gate, this](int32_t oldState, int32_t newState, int32_t id) {
    gate->Post([this, oldState, newState, id] {
      FLastState = newState;
      emit OnStateChanged(this, oldState, newState, id);
    });
  });
  FObject = std::move(object);
  FLastState = 0;
}

void TAnyTransport::DropObject() {
  ReleaseObject(FObject);
}

automation::TClientsControllerClient* TAnyTransport::Controller() const {
  return FObject.get();
}

void TAnyTransport::SessionLost() {
  // A lost session is reported as a change from the last known state to 0, with ID -1.
  const int old = FLastState;
  FLastState = 0;
  emit OnStateChanged(this, old, 0, -1);
}

void TAnyTransport::SetProps(const TVariant& props) {
  // This and each call below connect on demand first, so each may throw EAutomationError with the
  // not-connected text.
  Require();
  FObject->SetProps(props);
}
bool TAnyTransport::GetConnected() {
  Require();
  return FObject->GetConnected();
}
void TAnyTransport::SetConnected(bool value) {
  Require();
  FObject->SetConnected(value);
}
int32_t TAnyTransport::GetID() {
  Require();
  return FObject->GetID();
}
void TAnyTransport::AddTask(const TVariant& task) {
  Require();
  FObject->AddTask(task);
}

TAnyMaster::TAnyMaster(QObject* parent) : TServerObject(parent) {}

TAnyMaster::~TAnyMaster() {
  Disconnect();
}

void TAnyMaster::CreateObject(const std::shared_ptr<TClientConnection>& connection,
                              const std::shared_ptr<TEventGate>& gate) {
  auto object = std::make_unique<automation::TAnyMasterClient>(connection);
  object->OnExchange(
      [gate, this](const TVariant& value) { gate->Post([this, value] { emit OnExchange(this, value); }); });
  FObject = std::move(object);
}

void TAnyMaster::DropObject() {
  ReleaseObject(FObject);
}

automation::TClientsControllerClient* TAnyMaster::Controller() const {
  return FObject.get();
}

void TAnyMaster::AddTask(const TVariant& taskProps) {
  Require();
  FObject->AddTask(taskProps);
}
void TAnyMaster::SetProps(const TVariant& props) {
  Require();
  FObject->SetProps(props);
}
void TAnyMaster::SetTransportID(int32_t id) {
  Require();
  FObject->SetTransportID(id);
}
void TAnyMaster::FreeTask(int32_t qid) {
  Require();
  FObject->FreeTask(qid);
}
void TAnyMaster::FreeAllTasks() {
  Require();
  FObject->FreeAllTasks();
}
TVariant TAnyMaster::AddInplaceTask(const TVariant& taskProps, int32_t timeout) {
  Require();
  return FObject->AddInplaceTask(taskProps, timeout);
}

// ---- query-ID receivers ----

IMasterCallBack::~IMasterCallBack() {
  // Copied, as ReleaseQID removes the master from FMasters during the loop.
  const auto masters = FMasters;
  for (const auto& m : masters)
    if (m) m->ReleaseQID(this);
}

// ---- transport components ----

namespace {

uint32_t ProcessId() {
  return static_cast<uint32_t>(getpid());
}

// Creates the wrapper's server object and tells the server's clients controller which process holds it.
void ConnectRegistered(TServerObject& object) {
  object.Connect();
  if (object.OffersClientsController()) object.RegisterProcess(ProcessId());
}

// Unregisters this process (while the session lives) and releases the server object of a wrapper the
// component has let go of. The wrapper itself goes once control is back in the event loop: this may
// run inside one of its own signals.
void ReleaseRegistered(TServerObject* object, QObject* receiver) {
  // The component's slots are cut off first, so a late signal from the wrapper being released no
  // longer reaches it; a failure to unregister is only logged.
  object->disconnect(receiver);
  if (object->Connected()) {
    try {
      if (object->OffersClientsController()) object->UnregisterProcess(ProcessId());
    } catch (const std::exception& e) {
      Warn(QString::fromStdString(e.what()));
    }
  }
  object->Disconnect();
  object->deleteLater();
}

}  // namespace

TAnyTransportCustom::TAnyTransportCustom(TTransportType type, QObject* parent)
    : QObject(parent), FTransportType(type) {}

TAnyTransportCustom::~TAnyTransportCustom() {
  // The list is copied and emptied before the masters hear of it; ForgetTransport clears each
  // master's transport, so their own destructors skip this transport.
  const auto masters = FList;
  FList.clear();
  for (const auto& m : masters)
    if (m) m->ForgetTransport();
  if (FDlgManager) FDlgManager->UnSubscribe(this);
  Disconnect();
}

bool TAnyTransportCustom::Connect() {
  // Gives false at design time or when the server object cannot be created, the latter logged with
  // the component's name.
  if (FDesignTime) return false;
  if (FAT && FAT->Connected()) return true;
  Disconnect();  // a server object whose session is gone
  FAT = new TAnyTransport(this);
  FAT->SetConnectKind(FConnectKind);
  // The machine name goes only to remote connections; other kinds are pooled without a name.
  FAT->SetRemoteMachineName(FConnectKind == ckRemote ? FRemoteMachineName : QString());
  connect(FAT, &TAnyTransport::OnStateChanged, this, &TAnyTransportCustom::DoStateChanged);
  try {
    ConnectRegistered(*FAT);
    return true;
  } catch (const std::exception& e) {
    Warn(QStringLiteral("%1: the server object cannot be created: %2")
             .arg(FDisplayName.isEmpty() ? objectName() : FDisplayName, QString::fromStdString(e.what())));
    Disconnect();
    return false;
  }
}

void TAnyTransportCustom::Disconnect() {
  FPending = TPending::None;  // a released server object reports nothing more
  if (FAT) ReleaseRegistered(std::exchange(FAT, nullptr), this);
}

void TAnyTransportCustom::SetLiveChannel(bool Value) {
  if (FDesignTime) return;
  // Compared with what was asked last: a request whose report has not come yet still counts, so that
  // false then true at once brings the link back rather than being lost in between.
  const bool wanted = FPending == TPending::None ? FLiveChannel : FPending == TPending::Up;
  if (Value == wanted) return;
  if (!Value) {
    if (FPending == TPending::Up) {
      // A connect under way is abandoned with its server object: its outcome would name a link nobody
      // wants any more.
      FPending = TPending::None;
      Disconnect();
      return;
    }
    if (!Connect()) {
      FLiveChannel = false;
      return;
    }
    // The channel still counts as live until the server reports the drop through DoStateChanged.
    FAT->SetConnected(false);
    FPending = TPending::Down;
    return;
  }
  const bool wasLive = FLiveChannel;
  if (FPending == TPending::Down) {
    // The old link is being dropped and its report is still on its way: the drop is finished here,
    // on this side, and the new link asked of a new server object, so no late report of the old
    // server object can take the new link down again.
    FPending = TPending::None;
    BindMasters(-1);
    FLiveChannel = false;
    Disconnect();
  }
  if (!Connect()) {
    FLiveChannel = false;
    // The component hears of the failure only if it was live before the request.
    if (wasLive) emit OnChangeConnected(this, false);
    return;
  }
  // A server object kept over a lost link still names that link and ignores a connect request.
  if (FAT->GetID() != -1) FAT->SetConnected(false);
  // The current settings reach the server object before the connect request.
  ApplyProps();
  FAT->SetConnected(true);
  FPending = TPending::Up;
}

void TAnyTransportCustom::BindMasters(int32_t ID) {
  // The list is copied, and each master is bound under its own lock; a master's failure is logged
  // and shown, and the other masters are still bound.
  FTransportID = ID;
  const auto masters = FList;
  for (const auto& m : masters) {
    if (!m) continue;
    std::lock_guard<std::recursive_mutex> g(m->FLock);
    try {
      m->BindTransportID(ID);
    } catch (const std::exception& e) {
      Warn(QString::fromStdString(e.what()));
      ShowMessage(QString::fromStdString(e.what()));
    }
  }
}

void TAnyTransportCustom::DoStateChanged(QObject*, int AOldState, int ANewState, int AID) {
  // Only states 0 and 1 settle the link; any other state is just forwarded with its text. State 1
  // with ID 5 binds 5 and makes the channel live; state 0 with ID 5 binds -1.
  if (ANewState == 0 || ANewState == 1) {
    FPending = TPending::None;  // the outcome of the last request, or a loss
    // A lost link is reported as state 0 with the lost link's ID still named: the link is down all the same.
    const int32_t id = ANewState == 1 ? AID : -1;
    BindMasters(id);
    FLiveChannel = id != -1;
    // Unless FKeepAliveOnDisconnect is set, the server object is released once the link is down.
    if (!FLiveChannel && !FKeepAliveOnDisconnect) Disconnect();
    emit OnChangeConnected(this, FLiveChannel);
  }
  QString text;
  GetStateText(ANewState, text);
  emit OnStateChanged(this, AOldState, ANewState, text);
}

void TAnyTransportCustom::SetTransportIDOnly(int32_t ID) {
  BindMasters(ID);
  FLiveChannel = ID != -1;
  if (!FLiveChannel && !FKeepAliveOnDisconnect) Disconnect();
}

void TAnyTransportCustom::GetStateText(int, QString& Text) const {
  // No text is given for any state here.
  Text.clear();
}

void TAnyTransportCustom::Subscribe(TAnyMasterCustom* Master) {
  // A duplicate is not added twice; the master gets the transport's connection settings and its
  // current link ID.
  if (FDesignTime || !Master) return;
  if (!FList.contains(Master)) FList.append(Master);
  Master->FRemoteMachineName = FRemoteMachineName;
  Master->FConnectKind = FConnectKind;
  Master->BindTransportID(FTransportID);
}

void TAnyTransportCustom::UnSubscribe(TAnyMasterCustom* Master) {
  if (FDesignTime || !Master) return;
  FList.removeAll(Master);
  Master->BindTransportID(FTransportID);
}

QList<TAnyMasterCustom*> TAnyTransportCustom::Masters() const {
  QList<TAnyMasterCustom*> list;
  for (const auto& m : FList)
    if (m) list.append(m);
  return list;
}

void TAnyTransportCustom::BeginUpdate() {
  // Batches nest: after Begin, Begin, End, End, the settings go out only at the last End; an End
  // without a Begin is ignored.
  ++FUpdating;
}

void TAnyTransportCustom::EndUpdate() {
  if (FUpdating == 0) return;
  if (--FUpdating == 0) ApplyProps();
}

void TAnyTransportCustom::SetRemoteMachineName(const QString& Value) {
  if (Value == FRemoteMachineName) return;
  // Masters take the name into use at their next Connect.
  FRemoteMachineName = Value;
  for (const auto& m : FList)
    if (m) m->FRemoteMachineName = Value;
}

void TAnyTransportCustom::SetUseDCOM(bool Value) {
  if (Value == FUseDCOM) return;
  FUseDCOM = Value;
  // The remote flag chooses the connection kind, and it is copied to every subscribed master.
  FConnectKind = Value ? ckRemote : ckRunningOrNew;
  for (const auto& m : FList)
    if (m) m->FConnectKind = FConnectKind;
}

void TAnyTransportCustom::SetDlgManager(TDlgManager* Value) {
  if (Value == FDlgManager) return;
  // The transport moves its subscription from the old manager to the new one.
  if (FDlgManager) FDlgManager->UnSubscribe(this);
  FDlgManager = Value;
  if (Value) Value->Subscribe(this);
}

// ---- master components ----

TAnyMasterCustom::TAnyMasterCustom(TIntType type, QObject* parent) : QObject(parent), FIntType(type) {}

TAnyMasterCustom::~TAnyMasterCustom() {
  // The master leaves its transport and each of its receivers before releasing its server object.
  if (FTransport) FTransport->FList.removeAll(this);
  for (IMasterCallBack* r : FListQID)
    if (r) r->FMasters.removeAll(this);
  Disconnect();
}

void TAnyMasterCustom::ForgetTransport() {
  // Called while the transport is being destroyed, so the master does not unsubscribe from it.
  FTransport = nullptr;
  BindTransportID(-1);
}

void TAnyMasterCustom::SetTransport(TAnyTransportCustom* Value) {
  if (Value == FTransport) return;
  // At design time masters neither subscribe nor unsubscribe.
  if (!FDesignTime && FTransport) FTransport->UnSubscribe(this);
  FTransport = Value;
  if (Value) {
    if (!FDesignTime) Value->Subscribe(this);
  } else {
    // Without a transport the master has no link, whatever its last transport's state.
    BindTransportID(-1);
  }
}

void TAnyMasterCustom::BindTransportID(int32_t ID) {
  // The same ID twice does nothing. A valid ID creates the server object if needed and hands it
  // the ID; -1 is passed on while the object is connected, any error only logged, and then the
  // object is released.
  if (ID == FTransportID) return;
  FTransportID = ID;
  if (ID != -1) {
    Connect();
    if (FAM) FAM->SetTransportID(ID);
    return;
  }
  if (FAM && FAM->Connected()) {
    try {
      FAM->SetTransportID(ID);
    } catch (const std::exception& e) {
      Warn(QString::fromStdString(e.what()));
    }
  }
  Disconnect();
}

bool TAnyMasterCustom::Connect() {
  if (FDesignTime) return false;
  if (FAM && FAM->Connected()) return true;
  Disconnect();
  FAM = new TAnyMaster(this);
  FAM->SetConnectKind(FConnectKind);
  FAM->SetRemoteMachineName(FConnectKind == ckRemote ? FRemoteMachineName : QString());
  connect(FAM, &TAnyMaster::OnExchange, this, &TAnyMasterCustom::HandleExchange);
  try {
    ConnectRegistered(*FAM);
  } catch (const std::exception& e) {
    Warn(QStringLiteral("%1: the server object cannot be created: %2")
             .arg(objectName(), QString::fromStdString(e.what())));
    Disconnect();
    return false;
  }
  // Settings are sent each time a new server object is made.
  ApplyProps();
  return true;
}

void TAnyMasterCustom::Disconnect() {
  if (FAM) ReleaseRegistered(std::exchange(FAM, nullptr), this);
}

void TAnyMasterCustom::BeginUpdate() {
  ++FUpdating;
}

void TAnyMasterCustom::EndUpdate() {
  if (FUpdating > 0) --FUpdating;
  ApplyProps();  // sends nothing while an outer batch is open
}

void TAnyMasterCustom::FreeAllTasks() {
  // With no server object there is nothing to free.
  if (FAM) FAM->FreeAllTasks();
}

void TAnyMasterCustom::FreeTask(int32_t QID) {
  if (FAM) FAM->FreeTask(QID);
}

int32_t TAnyMasterCustom::RequestQID(IMasterCallBack* Receiver) {
  int32_t qid;
  // The QID is a slot index: a free slot is reused when one exists, else a new slot is appended.
  // With slots [A, null, B], C gets QID 1.
  if (FNilCnt == 0) {
    FListQID.append(Receiver);
    qid = static_cast<int32_t>(FListQID.size() - 1);
  } else {
    qid = static_cast<int32_t>(FListQID.indexOf(nullptr));
    FListQID[qid] = Receiver;
    --FNilCnt;
  }
  if (Receiver && !Receiver->FMasters.contains(this)) Receiver->FMasters.append(this);
  return qid;
}

void TAnyMasterCustom::ReleaseQID(IMasterCallBack* Receiver) {
  if (!Receiver) return;
  // Every slot of the receiver is freed, then trailing free slots are trimmed so FNilCnt counts
  // inner holes only: [A, B, A] becomes [null, B, null] with FNilCnt 2, then [null, B] with
  // FNilCnt 1.
  for (auto& r : FListQID) {
    if (r == Receiver) {
      r = nullptr;
      ++FNilCnt;
    }
  }
  while (!FListQID.isEmpty() && FListQID.last() == nullptr) {
    FListQID.removeLast();
    --FNilCnt;
  }
  Receiver->FMasters.removeAll(this);
}

void TAnyMasterCustom::ReleaseQID(int32_t QID) {
  // An out-of-range QID or a slot already free is ignored, so releasing twice does not raise
  // FNilCnt.
  if (QID < 0 || QID >= FListQID.size() || FListQID[QID] == nullptr) return;
  FListQID[QID] = nullptr;
  ++FNilCnt;
  while (!FListQID.isEmpty() && FListQID.last() == nullptr) {
    FListQID.removeLast();
    --FNilCnt;
  }
}

void TAnyMasterCustom::NotifyQID(TAnyMasterCustom* Sender, int32_t QID, int32_t MBAddr, int32_t FunNumber,
                                 const TVariant& Value, int32_t Result) {
  // Results for unknown or freed QIDs are dropped; a receiver's exception is logged and goes no
  // further.
  if (QID < 0 || QID >= FListQID.size()) return;
  IMasterCallBack* r = FListQID[QID];
  if (!r) return;
  try {
    r->OnQIDExchange(Sender, QID, MBAddr, FunNumber, Value, Result);
  } catch (const std::exception& e) {
    Warn(QStringLiteral("a receiver of QID %1 failed: %2").arg(QID).arg(QString::fromStdString(e.what())));
  } catch (...) {
    Warn(QStringLiteral("a receiver of QID %1 failed").arg(QID));
  }
}

void TAnyMasterCustom::SetQID(int32_t QID) {
  // WaitForQID polls this set; an entry stays until ResetQID removes it.
  FProcessedQIDList.insert(QID);
}

void TAnyMasterCustom::ResetQID(int32_t QID) {
  FProcessedQIDList.remove(QID);
}

bool TAnyMasterCustom::WaitForQID(int32_t QID, int32_t ATimeout) {
  // Polls every 10 ms in a nested event loop, so queued events, including those that mark the QID,
  // still run; the QPointer notices if this master is deleted meanwhile. A negative timeout waits
  // until the QID is marked or the server object is gone.
  QPointer<TAnyMasterCustom> self(this);
  QElapsedTimer timer;
  timer.start();
  for (;;) {
    if (!self) return false;
    if (FProcessedQIDList.contains(QID)) return true;
    if (ATimeout >= 0 && timer.elapsed() >= ATimeout) return false;
    if (ATimeout < 0 && !FAM) return false;
    QEventLoop loop;
    QTimer::singleShot(10, &loop, &QEventLoop::quit);
    loop.exec();
  }
}

bool TAnyMasterCustom::WaitForAnyQID(int32_t& QID, int32_t) {
  // Always reports no QID and false.
  QID = -1;
  return false;
}

// ---- dialog manager ----

TDlgManager::TDlgManager(QObject* parent) : QObject(parent) {}

TDlgManager::~TDlgManager() {
  // The list is copied and emptied first; only transports still pointing at this manager are
  // detached, and their UnSubscribe finds nothing left to remove.
  const auto list = FList;
  FList.clear();
  for (const auto& t : list)
    if (t && t->DlgManager() == this) t->SetDlgManager(nullptr);
}

int TDlgManager::TransportsCount() const {
  // Null entries are not counted.
  int n = 0;
  for (const auto& t : FList)
    if (t) ++n;
  return n;
}

void TDlgManager::Subscribe(TAnyTransportCustom* Transport) {
  // Ignored at design time, and a transport already listed is not added again.
  if (FDesignTime || !Transport || FList.contains(Transport)) return;
  FList.append(Transport);
}

void TDlgManager::UnSubscribe(TAnyTransportCustom* Transport) {
  if (FDesignTime) return;
  FList.removeAll(Transport);
}

void TDlgManager::GetTransportList(QList<TAnyTransportCustom*>& List) const {
  List.clear();
  for (const auto& t : FList)
    if (t) List.append(t);
}

bool TDlgManager::Execute(QWidget* parent) {
  // Shows this manager's form and returns what its Execute returns.
  TDlgManagerForm form(this, parent);
  return form.Execute();
}

}  // namespace kavrin::client
