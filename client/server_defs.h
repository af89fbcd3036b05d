// Client components of the exchange server: the transport and master bases, the client wrappers of the
// server objects AnyTransport and AnyMaster, query-ID receivers and the dialog manager.
//
// Every component lives on the thread that created it (normally the GUI thread). Server events arrive on
// a thread of the automation client library and are passed to that thread through queued calls, so
// DoStateChanged and HandleExchange run there, between other events.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/automation/automation_error.h"
#include "platform/variant.h"

namespace kavrin::automation {
class TClientConnection;
class TAnyTransportClient;
class TAnyMasterClient;
class TClientsControllerClient;
}  // namespace kavrin::automation

namespace kavrin::client {

Q_NAMESPACE

// The same values as the server's transport kinds.
enum TTransportType { ttRS232 = 0, ttRS485 = 1, ttModem = 2, ttTrivialFTP = 3, ttUSB = 4 };
Q_ENUM_NS(TTransportType)
enum TQueryType { qtNormal = 0, qtHigh = 1, qtInplace = 2 };
Q_ENUM_NS(TQueryType)
enum TIntType { itMB = 0, itBB = 1 };
Q_ENUM_NS(TIntType)
// How a server object is reached: the running server or a new one started from its registration, a new
// instance, only the running one, a server on RemoteMachineName (TLS and the client token of
// KavrinClient.ini), or an interface given by the program (not supported: such a connect fails).
enum TConnectKind {
  ckRunningOrNew = 0,
  ckNewInstance = 1,
  ckRunningInstance = 2,
  ckRemote = 3,
  ckAttachToInterface = 4
};
Q_ENUM_NS(TConnectKind)

// Serial settings of the RS-232/RS-485 components; 0..7 are the server's speed indices.
enum TComTransportSpeed {
  cts1200 = 0,
  cts2400 = 1,
  cts4800 = 2,
  cts9600 = 3,
  cts19200 = 4,
  cts38400 = 5,
  cts57600 = 6,
  cts115200 = 7,
  cts600 = 8
};
Q_ENUM_NS(TComTransportSpeed)
enum TComFlowContol { fcNone = 0, fcHardware = 1 };
Q_ENUM_NS(TComFlowContol)

// Modbus settings of the master component (the numbers of the master property array).
enum TModbusMode { mmRTU = 0, mmASCII = 1 };
Q_ENUM_NS(TModbusMode)
enum TModbusParity { mpNone = 0, mpOdd = 1, mpEven = 2 };
Q_ENUM_NS(TModbusParity)

using automation::EAutomationError;

// Where the components report what they cannot return to a caller (a refused property value, a failure
// inside a server event). The default shows a message box in the middle of the screen when the program
// has widgets, and writes a warning otherwise. Tests and programs may install their own.
using TMessageHandler = std::function<void(const QString& text)>;
TMessageHandler SetMessageHandler(TMessageHandler handler);  // returns the previous one
void ShowMessage(const QString& text);

// The client's settings for remote servers: $XDG_CONFIG_HOME/Kavrin/KavrinClient.ini (else
// ~/.config/Kavrin/KavrinClient.ini), section [Remote]: Port (used when RemoteMachineName has none),
// CaFile, TargetName, TokenFile (a file readable by its owner only whose first line is the token).
std::string ClientSettingsFileName();

// One session with a server, shared by every wrapper that reaches the same server the same way.
class TServerSession {
 public:
  // Throws EAutomationError when the server cannot be reached.
  static std::shared_ptr<TServerSession> Open(TConnectKind kind, const QString& remoteMachineName);
  ~TServerSession();

  const std::shared_ptr<automation::TClientConnection>& Connection() const { return FConnection; }
  bool Alive() const;
  // handler runs on the client library's event thread when the session ends from the server side.
  uint64_t AddLostHandler(std::function<void()> handler);
  void RemoveLostHandler(uint64_t id);

  struct TListeners;

 private:
  TServerSession() = default;
  std::shared_ptr<automation::TClientConnection> FConnection;
  std::shared_ptr<TListeners> FListeners;
};

// Passes calls from the event thread to a QObject's thread while the gate is open.
class TEventGate : public std::enable_shared_from_this<TEventGate> {
 public:
  explicit TEventGate(QObject* target) : FTarget(target) {}
  // Any thread: queues fn to the target's thread; it runs only if the gate is still open then.
  void Post(std::function<void()> fn);
  // The target's thread: nothing posted before or after runs any more.
  void Close();

 private:
  std::mutex FLock;
  QObject* FTarget;  // guarded by FLock; null once closed
};

// Base of the client wrappers: one server object of one class, created by Connect.
class TServerObject : public QObject {
  Q_OBJECT
 public:
  TConnectKind ConnectKind() const { return FConnectKind; }
  void SetConnectKind(TConnectKind kind) { FConnectKind = kind; }
  QString RemoteMachineName() const { return FRemoteMachineName; }
  void SetRemoteMachineName(const QString& name) { FRemoteMachineName = name; }

  // Creates the server object and subscribes to its events; throws EAutomationError on failure (then
  // nothing is held). Nothing happens when the object exists and its session is alive.
  void Connect();
  // Unsubscribes and releases the server object; never throws.
  void Disconnect();
  // A server object is held and its session is alive.
  bool Connected() const;

  // IClientsController; each call connects first when needed.
  bool OffersClientsController();
  void RegisterProcess(uint32_t processId);
  void UnregisterProcess(uint32_t processId);

 protected:
  TServerObject(QObject* parent);
  ~TServerObject() override;
  // Makes the typed client of the server object on session and subscribes its events through gate.
  virtual void CreateObject(const std::shared_ptr<automation::TClientConnection>& connection,
                            const std::shared_ptr<TEventGate>& gate) = 0;
  virtual void DropObject() = 0;
  // DropObject's work: releases the server object, whose session may already be gone, and forgets it.
  template <typename TClient>
  static void ReleaseObject(std::unique_ptr<TClient>& object) {
    if (!object) return;
    try {
      object->Release();
    } catch (const std::exception&) {
      // The server or the session is gone, and the object with it.
    }
    object.reset();
  }
  virtual automation::TClientsControllerClient* Controller() const = 0;
  // The session ended from the server side (on this object's thread); the object is gone with it.
  virtual void SessionLost() {}
  // Connects when needed; raises the "DefaultInterface is NULL" error when that fails.
  void Require();

 private:
  TConnectKind FConnectKind = ckRunningOrNew;
  QString FRemoteMachineName;
  std::shared_ptr<TServerSession> FSession;
  std::shared_ptr<TEventGate> FGate;
  uint64_t FLostHandler = 0;
};

// Client wrapper of the server's AnyTransport.
class TAnyTransport : public TServerObject {
  Q_OBJECT
 public:
  explicit TAnyTransport(QObject* parent = nullptr);
  ~TAnyTransport() override;

  void SetProps(const TVariant& props);
  bool GetConnected();
  void SetConnected(bool value);
  int32_t GetID();
  void AddTask(const TVariant& task);

 signals:
  // On this object's thread. A session lost from the server side is reported as (last state, 0, -1).
  void OnStateChanged(QObject* Sender, int AOldState, int ANewState, int AID);

 protected:
  void CreateObject(const std::shared_ptr<automation::TClientConnection>& connection,
                    const std::shared_ptr<TEventGate>& gate) override;
  void DropObject() override;
  automation::TClientsControllerClient* Controller() const override;
  void SessionLost() override;

 private:
  std::unique_ptr<automation::TAnyTransportClient> FObject;
  int FLastState = 0;
};

// Client wrapper of the server's AnyMaster.
class TAnyMaster : public TServerObject {
  Q_OBJECT
 public:
  explicit TAnyMaster(QObject* parent = nullptr);
  ~TAnyMaster() override;

  void AddTask(const TVariant& taskProps);
  void SetProps(const TVariant& props);
  void SetTransportID(int32_t id);
  void FreeTask(int32_t qid);
  void FreeAllTasks();
  // The exchange result array; empty when the server object has no transport.
  TVariant AddInplaceTask(const TVariant& taskProps, int32_t timeout);

 signals:
  void OnExchange(QObject* Sender, const kavrin::TVariant& AExchValue);

 protected:
  void CreateObject(const std::shared_ptr<automation::TClientConnection>& connection,
                    const std::shared_ptr<TEventGate>& gate) override;
  void DropObject() override;
  automation::TClientsControllerClient* Controller() const override;

 private:
  std::unique_ptr<automation::TAnyMasterClient> FObject;
};

class TAnyMasterCustom;
class TDlgManager;
class TBasePropsFrame;

// A receiver of the result of one query ID (RequestQID). It leaves every master it is registered with
// when it is destroyed.
class IMasterCallBack {
 public:
  static constexpr char IID[] = "5C0F6B8E-2D41-4F7A-9B13-7E8A2C64D1F0";
  IMasterCallBack() = default;
  virtual ~IMasterCallBack();
  IMasterCallBack(const IMasterCallBack&) = delete;
  IMasterCallBack& operator=(const IMasterCallBack&) = delete;

  virtual void OnQIDExchange(TAnyMasterCustom* Sender, int32_t QID, int32_t MBAddr, int32_t FunNumber,
                             const TVariant& Value, int32_t Result) = 0;

 private:
  friend class TAnyMasterCustom;
  QList<QPointer<TAnyMasterCustom>> FMasters;
};

// Base of the transport components: one link, one server AnyTransport, the masters bound to it.
class TAnyTransportCustom : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool LiveChannel READ LiveChannel WRITE SetLiveChannel NOTIFY OnChangeConnected)
  Q_PROPERTY(bool UseDCOM READ UseDCOM WRITE SetUseDCOM)
  Q_PROPERTY(QString RemoteMachineName READ RemoteMachineName WRITE SetRemoteMachineName)
  Q_PROPERTY(kavrin::client::TDlgManager* DlgManager READ DlgManager WRITE SetDlgManager)
  Q_PROPERTY(QString DisplayName READ DisplayName WRITE SetDisplayName)
  Q_PROPERTY(bool KeepAliveOnDisconnect READ KeepAliveOnDisconnect WRITE SetKeepAliveOnDisconnect)
  Q_PROPERTY(kavrin::client::TTransportType TransportType READ TransportType)
  Q_PROPERTY(kavrin::client::TConnectKind ConnectKind READ ConnectKind)
  Q_PROPERTY(int Tag MEMBER Tag)

 public:
  ~TAnyTransportCustom() override;

  bool LiveChannel() const { return FLiveChannel; }
  virtual void SetLiveChannel(bool Value);
  bool UseDCOM() const { return FUseDCOM; }
  void SetUseDCOM(bool Value);
  QString RemoteMachineName() const { return FRemoteMachineName; }
  void SetRemoteMachineName(const QString& Value);
  TDlgManager* DlgManager() const { return FDlgManager; }
  void SetDlgManager(TDlgManager* Value);
  QString DisplayName() const { return FDisplayName; }
  void SetDisplayName(const QString& Value) { FDisplayName = Value; }
  bool KeepAliveOnDisconnect() const { return FKeepAliveOnDisconnect; }
  void SetKeepAliveOnDisconnect(bool Value) { FKeepAliveOnDisconnect = Value; }
  TTransportType TransportType() const { return FTransportType; }
  TConnectKind ConnectKind() const { return FConnectKind; }
  // The current link ID (-1: none).
  int32_t TransportID() const { return FTransportID; }

  // A component in a designer or a preview: no server traffic at all (set before anything else).
  bool DesignTime() const { return FDesignTime; }
  void SetDesignTime(bool Value) { FDesignTime = Value; }

  // The component's own settings array (Props).
  virtual TVariant GetProps() const = 0;
  virtual void SetProps(const TVariant& Value) = 0;
  TVariant Props() const { return GetProps(); }

  virtual void DoStateChanged(QObject* Sender, int AOldState, int ANewState, int AID);
  virtual void SetTransportIDOnly(int32_t ID);
  virtual void ApplyProps() = 0;
  virtual void GetStateText(int State, QString& Text) const;
  virtual bool Connect();
  virtual TBasePropsFrame* CreatePropsFrame() = 0;
  void Disconnect();

  void Subscribe(TAnyMasterCustom* Master);
  void UnSubscribe(TAnyMasterCustom* Master);
  QList<TAnyMasterCustom*> Masters() const;
  void BeginUpdate();
  void EndUpdate();
  bool Updating() const { return FUpdating > 0; }
  void CancelLastAction() {}

  int Tag = 0;

 signals:
  void OnStateChanged(QObject* ASender, int AOldState, int ANewState, const QString& AStateMsg);
  void OnChangeConnected(QObject* ASender, bool AConnected);

 protected:
  TAnyTransportCustom(TTransportType type, QObject* parent);
  // The server object, or null.
  TAnyTransport* Server() const { return FAT; }

  bool FLiveChannel = false;
  QString FRemoteMachineName;
  TConnectKind FConnectKind = ckRunningOrNew;
  QPointer<TDlgManager> FDlgManager;
  QString FDisplayName;
  bool FUseDCOM = false;
  bool FKeepAliveOnDisconnect = false;
  bool FDesignTime = false;
  QList<QPointer<TAnyMasterCustom>> FList;
  TAnyTransport* FAT = nullptr;
  int32_t FTransportID = -1;
  int FUpdating = 0;  // open BeginUpdate calls: a SetProps inside an outer batch sends nothing either
  TTransportType FTransportType;

 private:
  friend class TAnyMasterCustom;
  // A LiveChannel request sent to the server object whose report has not come yet.
  enum class TPending { None, Up, Down };
  TPending FPending = TPending::None;
  // Binds every subscribed master to ID (-1: unbinds); a failure is logged and shown.
  void BindMasters(int32_t ID);
};

// Base of the master components: one protocol master, one server AnyMaster while its transport is live.
class TAnyMasterCustom : public QObject {
  Q_OBJECT
  Q_PROPERTY(kavrin::client::TAnyTransportCustom* Transport READ Transport WRITE SetTransport)
  Q_PROPERTY(kavrin::client::TQueryType QueryType READ GetQueryType WRITE SetQueryType)
  Q_PROPERTY(kavrin::client::TIntType IntType READ IntType)
  Q_PROPERTY(int LastErr READ LastErr)
  Q_PROPERTY(int Tag MEMBER Tag)

 public:
  ~TAnyMasterCustom() override;

  TAnyTransportCustom* Transport() const { return FTransport; }
  void SetTransport(TAnyTransportCustom* Value);
  virtual TQueryType GetQueryType() const = 0;
  virtual void SetQueryType(TQueryType Value) = 0;
  TIntType IntType() const { return FIntType; }
  int32_t LastErr() const { return FLastErr; }
  int32_t TransportID() const { return FTransportID; }
  bool DesignTime() const { return FDesignTime; }
  void SetDesignTime(bool Value) { FDesignTime = Value; }
  TConnectKind ConnectKind() const { return FConnectKind; }
  QString RemoteMachineName() const { return FRemoteMachineName; }
  void SetConnectKind(TConnectKind Value) { FConnectKind = Value; }
  void SetRemoteMachineName(const QString& Value) { FRemoteMachineName = Value; }

  virtual TVariant GetProps() const = 0;
  virtual void SetProps(const TVariant& Value) = 0;
  TVariant Props() const { return GetProps(); }
  virtual void ApplyProps() = 0;
  virtual void HandleExchange(QObject* Sender, const TVariant& AExchValue) = 0;
  virtual bool Connect();
  virtual void Disconnect();
  virtual TBasePropsFrame* CreatePropsFrame() = 0;
  // True while the master holds a server AnyMaster whose session lives: requests can be sent.
  bool HasServerObject() const { return FAM != nullptr && FAM->Connected(); }

  void BindTransportID(int32_t ID);
  void BeginUpdate();
  void EndUpdate();
  bool Updating() const { return FUpdating > 0; }
  void FreeAllTasks();
  void FreeTask(int32_t QID);
  void Lock() { FLock.lock(); }
  void Unlock() { FLock.unlock(); }

  // Query-ID receivers: the index of the receiver in the list is its query ID.
  int32_t RequestQID(IMasterCallBack* Receiver);
  void ReleaseQID(IMasterCallBack* Receiver);
  void ReleaseQID(int32_t QID);
  void NotifyQID(TAnyMasterCustom* Sender, int32_t QID, int32_t MBAddr, int32_t FunNumber,
                 const TVariant& Value, int32_t Result);
  int QIDListCount() const { return static_cast<int>(FListQID.size()); }
  int NilCount() const { return FNilCnt; }

  // Processed marks of query IDs: each asynchronous request clears the mark of its QID as it is queued,
  // its result sets it. WaitForQID processes events until the mark is set (true) or ATimeout ms pass
  // (ATimeout < 0: no limit, but the wait ends false once the master has no server object).
  void SetQID(int32_t QID);
  void ResetQID(int32_t QID);
  bool IsQIDProcessed(int32_t QID) const { return FProcessedQIDList.contains(QID); }
  bool WaitForQID(int32_t QID, int32_t ATimeout);
  // Not supported: always false (QID := -1).
  bool WaitForAnyQID(int32_t& QID, int32_t ATimeout);

  int Tag = 0;

 protected:
  TAnyMasterCustom(TIntType type, QObject* parent);
  TAnyMaster* Server() const { return FAM; }

  int32_t FLastErr = 0;
  TAnyMaster* FAM = nullptr;
  bool FDesignTime = false;
  QPointer<TAnyTransportCustom> FTransport;
  QList<IMasterCallBack*> FListQID;
  QSet<int32_t> FProcessedQIDList;
  int FNilCnt = 0;
  TQueryType FQueryType = qtNormal;
  QString FRemoteMachineName;
  TConnectKind FConnectKind = ckRunningOrNew;
  TIntType FIntType;
  int FUpdating = 0;  // open BeginUpdate calls
  int32_t FTransportID = -1;
  std::recursive_mutex FLock;

 private:
  friend class IMasterCallBack;
  friend class TAnyTransportCustom;
  void ForgetTransport();
};

// One settings dialog for a set of transport components and one master component.
class TDlgManager : public QObject {
  Q_OBJECT
  Q_PROPERTY(kavrin::client::TAnyMasterCustom* Master READ Master WRITE SetMaster)
  Q_PROPERTY(bool ShowMasterProps READ ShowMasterProps WRITE SetShowMasterProps)
  Q_PROPERTY(int TransportsCount READ TransportsCount)

 public:
  explicit TDlgManager(QObject* parent = nullptr);
  ~TDlgManager() override;

  TAnyMasterCustom* Master() const { return FMaster; }
  void SetMaster(TAnyMasterCustom* Value) { FMaster = Value; }
  bool ShowMasterProps() const { return FShowMasterProps; }
  void SetShowMasterProps(bool Value) { FShowMasterProps = Value; }
  int TransportsCount() const;
  bool DesignTime() const { return FDesignTime; }
  void SetDesignTime(bool Value) { FDesignTime = Value; }

  void Subscribe(TAnyTransportCustom* Transport);
  void UnSubscribe(TAnyTransportCustom* Transport);
  void GetTransportList(QList<TAnyTransportCustom*>& List) const;
  // Shows the modal settings dialog; true when closed with OK.
  bool Execute(QWidget* parent = nullptr);

 private:
  QPointer<TAnyMasterCustom> FMaster;
  QList<QPointer<TAnyTransportCustom>> FList;
  bool FDesignTime = false;
  bool FShowMasterProps = false;
};

}  // namespace kavrin::client

Q_DECLARE_METATYPE(kavrin::TVariant)
