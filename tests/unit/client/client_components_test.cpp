// The transport and master components against a counting stand-in of the server: binding and unbinding
// of masters with the link, batching of settings, the arrays every Modbus method sends, synchronous
// calls, query-ID receivers, and what happens when there is no server or it goes away.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <atomic>
#include <thread>

#include "client/com_transports.h"
#include "client/modbus_master.h"
#include "platform/datetime.h"
#include "tests/support/property_arrays.h"
#include "tests/unit/client/fake_server.h"

using namespace kavrin;
using namespace kavrin::client;
using kavrin::test::kFakeLinkId;

namespace {

using kavrin::test::Arr;
// I4 and U1 fix the variant type of a value, so expected arrays name the exact element types the
// components must send.
TVariant I4(int32_t v) {
  return TVariant(v);
}
TVariant U1(uint8_t v) {
  return TVariant(v);
}

// Same elements with the same variant types (the wire keeps types).
QString Show(const TVariant& v) {
  // A scalar shows as type name, colon and value, and an array as its shown elements in brackets,
  // recursively. So U1(1) and I4(1) give different strings.
  if (!v.IsArray()) return QString::fromStdString(TVariant::TypeName(v.Type()) + ":" + v.ToString());
  QStringList parts;
  for (const auto& e : v.Items()) parts << Show(e);
  return "[" + parts.join(", ") + "]";
}

// Records each (QID, Result) it is notified with. With fail set it throws after recording, to
// check that a failing receiver stops neither the other receivers nor the signal.
class TReceiver : public IMasterCallBack {
 public:
  void OnQIDExchange(TAnyMasterCustom*, int32_t QID, int32_t, int32_t, const TVariant&,
                     int32_t Result) override {
    calls.append({QID, Result});
    if (fail) throw std::runtime_error("receiver failed");
  }
  QList<QPair<int, int>> calls;
  bool fail = false;
};

}  // namespace

class ClientComponentsTest : public QObject {
  Q_OBJECT

 private:
  // Made fresh and started by init and destroyed by cleanup, so each test begins with an empty
  // record.
  std::unique_ptr<test::TFakeServer> fake_;
  QStringList messages_;

  template <typename Pred>
  bool Eventually(Pred pred) {
    // Keeps processing events while it waits, so reports queued to the GUI thread can arrive; it
    // gives up after 15 s.
    return QTest::qWaitFor(pred, 15000);
  }
  // These helpers touch the fake server's record only under its mutex, because the fake server
  // fills the record from other threads.
  size_t Count(const std::vector<TVariant>& v) {
    std::lock_guard<std::mutex> g(fake_->record.m);
    return v.size();
  }
  TVariant Last(const std::vector<TVariant>& v) {
    std::lock_guard<std::mutex> g(fake_->record.m);
    return v.empty() ? TVariant() : v.back();
  }
  void SetInplace(const TVariant& result) {
    std::lock_guard<std::mutex> g(fake_->record.m);
    fake_->record.inplaceResult = result;
  }
  // Takes a reference so each poll from Eventually reads the current count inside the lock, not a
  // copy made earlier.
  int Alive(const int& n) {
    std::lock_guard<std::mutex> g(fake_->record.m);
    return n;
  }
  // A live RS-485 transport with a subscribed master.
  void GoLive(TRS485Transport& t, TModbusMaster& m) {
    // The master is attached before the link goes up, so it gets its server object when the link
    // is reported.
    m.SetTransport(&t);
    QSignalSpy up(&t, &TAnyTransportCustom::OnChangeConnected);
    t.SetLiveChannel(true);
    // The link counts as live only once the server's report arrives as this signal.
    QVERIFY(up.wait(15000));
    QVERIFY(t.LiveChannel());
    QVERIFY(m.HasServerObject());
  }

 private slots:
  void init() {
    fake_ = std::make_unique<test::TFakeServer>();
    fake_->Start();
    messages_.clear();
    // Collects the components' user messages instead of showing them, for the tests that check
    // refusals.
    SetMessageHandler([this](const QString& text) { messages_ << text; });
  }
  void cleanup() {
    // Deletes objects queued with deleteLater while the fake server still exists, before it is
    // destroyed.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    fake_.reset();
  }

  void liveChannelBindsMastersOnTheGuiThread() {
    TRS485Transport t;
    TModbusMaster m;
    m.SetTransport(&t);
    QVERIFY(!m.HasServerObject());
    QThread* seenOn = nullptr;
    bool seenValue = false;
    // Records which thread the report is delivered on and with what value. The sender argument
    // must be the transport itself.
    connect(&t, &TAnyTransportCustom::OnChangeConnected, this, [&](QObject* sender, bool connected) {
      QCOMPARE(sender, &t);
      seenOn = QThread::currentThread();
      seenValue = connected;
    });
    QSignalSpy up(&t, &TAnyTransportCustom::OnChangeConnected);
    t.SetLiveChannel(true);
    QVERIFY(!t.LiveChannel());  // changes only when the server reports the link
    QVERIFY(up.wait(15000));
    QCOMPARE(seenOn, QCoreApplication::instance()->thread());
    QVERIFY(seenValue);
    QVERIFY(t.LiveChannel());
    QCOMPARE(t.TransportID(), kFakeLinkId);
    QVERIFY(m.HasServerObject());
    auto& r = fake_->record;
    std::lock_guard<std::mutex> g(r.m);
    // The last transport settings array sent to the server, compared with its element types
    // included.
    QCOMPARE(Show(r.transportProps.back()),
             Show(Arr({U1(1), TVariant("COM1"), TVariant(uint32_t{4}), I4(500), I4(10), I4(10), I4(5)})));
    // A new master sends its defaults when its server object is created.
    QCOMPARE(r.masterProps.size(), size_t{1});
    QCOMPARE(Show(r.masterProps[0]),
             Show(Arr({U1(0), I4(1), U1(0), U1(0), I4(10), TVariant(true), TVariant(false)})));
    QCOMPARE(r.transportIds, std::vector<int32_t>{kFakeLinkId});
    // The fake server recorded two registrations, both carrying this process's ID.
    const auto pid = static_cast<uint32_t>(getpid());
    QCOMPARE(r.registered, (std::vector<uint32_t>{pid, pid}));
  }

  void settingsAreSentOncePerBatch() {
    TRS485Transport t;
    TModbusMaster m;
    GoLive(t, m);
    auto& r = fake_->record;
    const size_t tBefore = Count(r.transportProps), mBefore = Count(r.masterProps);
    // Two copies of the settings array that differ only in element 3, so the sent value shows
    // which call won.
    TVariant a = t.GetProps(), b = t.GetProps();
    a[3] = I4(700);
    b[3] = I4(900);
    t.BeginUpdate();
    t.SetProps(a);
    t.SetProps(b);
    QCOMPARE(Count(r.transportProps), tBefore);
    // One send covers the whole batch and carries the later value, 900 rather than 700.
    t.EndUpdate();
    QCOMPARE(Count(r.transportProps), tBefore + 1);
    QCOMPARE(Last(r.transportProps)[3].ToInt32(), 900);
    t.SetByteTimeout(20);  // a single change is sent at once
    QCOMPARE(Count(r.transportProps), tBefore + 2);

    m.SetDeviceAddress(5);
    QCOMPARE(Count(r.masterProps), mBefore + 1);
    QCOMPARE(Last(r.masterProps)[1].ToInt32(), 5);
    m.BeginUpdate();
    m.SetDeviceAddress(7);
    m.SetMode(mmASCII);
    // The three-element SetProps comes last and wins over SetDeviceAddress(7) and SetMode, so the
    // single send carries 9, 1 and 2 at positions 1 to 3.
    m.SetProps(Arr({I4(9), I4(1), I4(2)}));
    QCOMPARE(Count(r.masterProps), mBefore + 1);
    m.EndUpdate();
    QCOMPARE(Count(r.masterProps), mBefore + 2);
    QCOMPARE(Show(Last(r.masterProps)),
             Show(Arr({U1(0), I4(9), U1(1), U1(2), I4(10), TVariant(true), TVariant(false)})));
  }

  void lostLinkUnbindsMastersAndReleasesServerObjects() {
    TRS485Transport t;
    TModbusMaster m;
    GoLive(t, m);
    QSignalSpy down(&t, &TAnyTransportCustom::OnChangeConnected);
    // The fake server reports the link as lost; the client does not start this.
    fake_->Transport()->LoseLink();
    QVERIFY(down.wait(15000));
    QCOMPARE(down.last().at(1).toBool(), false);
    QVERIFY(!t.LiveChannel());
    // -1 marks a transport with no server-side link.
    QCOMPARE(t.TransportID(), -1);
    QVERIFY(!m.HasServerObject());
    auto& r = fake_->record;
    // Both server objects are released asynchronously, so the test waits until the fake server
    // counts no live ones.
    QVERIFY(Eventually([&] { return Alive(r.mastersAlive) == 0 && Alive(r.transportsAlive) == 0; }));
    // Without a server object these do nothing and reach no server.
    const size_t tasks = Count(r.tasks);
    m.FreeTask(3);
    m.FreeAllTasks();
    m.ReadStatus(3, 0);
    m.ReadTimeArch(4, 1, 45000.0, I4(4), 1);
    // After these calls LastErr is 18.
    QCOMPARE(m.LastErr(), 18);
    std::lock_guard<std::mutex> g(r.m);
    QVERIFY(r.freed.empty());
    QCOMPARE(r.tasks.size(), tasks);
  }

  void keptServerObjectReconnectsAfterALostLink() {
    TRS485Transport t;
    TModbusMaster m;
    // The transport's server object is kept when the link goes, as the alive count of 1 below
    // confirms.
    t.SetKeepAliveOnDisconnect(true);
    GoLive(t, m);
    QSignalSpy changes(&t, &TAnyTransportCustom::OnChangeConnected);
    fake_->Transport()->LoseLink();
    QVERIFY(changes.wait(15000));
    QVERIFY(!t.LiveChannel());
    QCOMPARE(Alive(fake_->record.transportsAlive), 1);
    // Asks again on the kept server object.
    t.SetLiveChannel(true);
    QVERIFY(Eventually([&] { return t.LiveChannel(); }));
    QVERIFY(m.HasServerObject());
    std::lock_guard<std::mutex> g(fake_->record.m);
    // The lost link is let go before the new request, or the server would ignore it.
    QCOMPARE(fake_->record.connectedPuts, (std::vector<bool>{true, false, true}));
  }

  void liveChannelFalseReleasesEverything() {
    TRS485Transport t;
    TModbusMaster m;
    GoLive(t, m);
    QSignalSpy down(&t, &TAnyTransportCustom::OnChangeConnected);
    t.SetLiveChannel(false);
    QVERIFY(down.wait(15000));
    QVERIFY(!t.LiveChannel());
    QVERIFY(!m.HasServerObject());
    auto& r = fake_->record;
    QVERIFY(Eventually([&] { return Alive(r.mastersAlive) == 0 && Alive(r.transportsAlive) == 0; }));
    std::lock_guard<std::mutex> g(r.m);
    // Two unregistrations, matching the two registrations made when the link came up.
    QCOMPARE(r.unregistered.size(), size_t{2});
  }

  // LiveChannel false then true at once (a new address or port): the link comes back on a new server
  // object, reported once as up; the old one's late report of going down changes nothing, and a later
  // loss is reported as usual.
  void liveChannelFalseThenTrueBringsTheLinkBack() {
    TRS485Transport t;
    TModbusMaster m;
    GoLive(t, m);
    auto& r = fake_->record;
    QSignalSpy changes(&t, &TAnyTransportCustom::OnChangeConnected);
    // All three calls run at once, before any report from the server is processed.
    t.SetLiveChannel(false);
    t.SetPort("COM2");
    t.SetLiveChannel(true);
    QVERIFY(!t.LiveChannel());  // the old link is gone, the new one not reported yet
    QVERIFY(!m.HasServerObject());
    QVERIFY(changes.wait(15000));
    // Exactly one report arrives, because the old object's late report of going down does not
    // count as a change.
    QCOMPARE(changes.count(), 1);
    QCOMPARE(changes.last().at(1).toBool(), true);
    QVERIFY(t.LiveChannel());
    QVERIFY(m.HasServerObject());
    QVERIFY(Eventually([&] { return Alive(r.transportsAlive) == 1 && Alive(r.mastersAlive) == 1; }));
    {
      std::lock_guard<std::mutex> g(r.m);
      // The new request comes after the old link is let go, and the new object was sent the new
      // port.
      QCOMPARE(r.connectedPuts, (std::vector<bool>{true, false, true}));
      QCOMPARE(r.transportProps.back()[1].ToString(), std::string("COM2"));
    }
    fake_->Transport()->LoseLink();
    QVERIFY(changes.wait(15000));
    QCOMPARE(changes.count(), 2);
    QCOMPARE(changes.last().at(1).toBool(), false);
    QVERIFY(!t.LiveChannel());
    QVERIFY(!m.HasServerObject());
  }

  // A connect under way is given up by LiveChannel false: its server object goes, nothing is reported,
  // and a new request starts afresh.
  void liveChannelFalseAbandonsAConnectUnderWay() {
    TRS485Transport t;
    TModbusMaster m;
    m.SetTransport(&t);
    QSignalSpy changes(&t, &TAnyTransportCustom::OnChangeConnected);
    t.SetLiveChannel(true);
    // Given up before the server reports the link.
    t.SetLiveChannel(false);
    auto& r = fake_->record;
    // Waits until the abandoned server object is gone, so the next request starts with no server
    // object.
    QVERIFY(Eventually([&] { return Alive(r.transportsAlive) == 0; }));
    t.SetLiveChannel(true);
    QVERIFY(changes.wait(15000));
    // Only the second request is reported; the abandoned one produces no change.
    QCOMPARE(changes.count(), 1);
    QVERIFY(t.LiveChannel());
    QVERIFY(m.HasServerObject());
  }

  void noServerLeavesLiveChannelFalseWithoutError() {
    fake_->Stop();
    TRS485Transport t;
    TModbusMaster m;
    m.SetTransport(&t);
    QSignalSpy changes(&t, &TAnyTransportCustom::OnChangeConnected);
    t.SetLiveChannel(true);
    // Without a server the request fails at once: the flag stays false and no signal is sent.
    QVERIFY(!t.LiveChannel());
    QVERIFY(!m.HasServerObject());
    QString name;
    // A synchronous call with no server object returns 18 but leaves LastErr as it was.
    QCOMPARE(m.GetDeviceNameI(1, name), 18);
    QCOMPARE(m.LastErr(), 0);  // unchanged
    QCOMPARE(changes.count(), 0);
  }

  void failedLinkReportsDown() {
    {
      std::lock_guard<std::mutex> g(fake_->record.m);
      // Makes the fake server refuse the next link request.
      fake_->record.failConnect = true;
    }
    TRS485Transport t;
    TModbusMaster m;
    m.SetTransport(&t);
    QSignalSpy changes(&t, &TAnyTransportCustom::OnChangeConnected);
    t.SetLiveChannel(true);
    QVERIFY(changes.wait(15000));
    // A failed request is reported as a change to false, even though the flag was never true.
    QCOMPARE(changes.last().at(1).toBool(), false);
    QVERIFY(!t.LiveChannel());
    QVERIFY(!m.HasServerObject());
  }

  void serverGoneTakesTheLinkDown() {
    TRS485Transport t;
    TModbusMaster m;
    GoLive(t, m);
    QSignalSpy down(&t, &TAnyTransportCustom::OnChangeConnected);
    // Stopping the whole fake server, not just the link, also brings a report of going down.
    fake_->Stop();
    QVERIFY(down.wait(15000));
    QVERIFY(!t.LiveChannel());
    QVERIFY(!m.HasServerObject());
  }

  void designTimeComponentsMakeNoTraffic() {
    TRS485Transport t;
    TModbusMaster m;
    // Design-time components create no server objects at all, as the alive count of 0 below shows.
    t.SetDesignTime(true);
    m.SetDesignTime(true);
    m.SetTransport(&t);
    t.SetLiveChannel(true);
    QVERIFY(!t.LiveChannel());
    QVERIFY(!m.HasServerObject());
    QCOMPARE(Alive(fake_->record.transportsAlive), 0);
  }

  void everyModbusMethodSendsItsTaskArray() {
    TRS485Transport t;
    TModbusMaster m;
    GoLive(t, m);
    const TVariant dt = I4(4);
    const TVariant words = TVariant::Array({TVariant(int16_t{1}), TVariant(int16_t{2})}, 0, varSmallint);
    // EncodeDateTime packs the date into one double, and the time-based calls below split it back
    // into parts.
    const double time = EncodeDateTime({2024, 3, 5, 14, 30, 0, 0});
    struct TCase {
      const char* name;
      std::function<void()> call;
      TVariant expected;
    };
    // Each array starts with the method's U1 code and the task number the call was given first.
    // For example, ReadTimeArch(10, 1, time, dt, 3) sends 3 ahead of the parts 24, 3, 5, 14, 30,
    // 0, with the year as two digits. With the two extra arguments, the time goes as a Date
    // variant under code 12.
    const std::vector<TCase> cases = {
        {"Exchange", [&] { m.Exchange(1, 5, 66, 0, words); },
         Arr({U1(0), I4(1), I4(5), I4(66), I4(0), words})},
        {"GetDeviceName", [&] { m.GetDeviceName(2); }, Arr({U1(1), I4(2)})},
        {"ReadInputRegs", [&] { m.ReadInputRegs(3, 100, 49210, dt, 2); },
         Arr({U1(4), I4(3), I4(100), I4(49210), dt, I4(2)})},
        {"ReadHoldRegs", [&] { m.ReadHoldRegs(4, 0, 1, I4(18), 3); },
         Arr({U1(2), I4(4), I4(0), I4(1), I4(18), I4(3)})},
        {"WriteHoldRegs", [&] { m.WriteHoldRegs(5, 0, 99, words); },
         Arr({U1(3), I4(5), I4(0), I4(99), words})},
        {"ReadInputBins", [&] { m.ReadInputBins(6, 0, 10, 8); }, Arr({U1(7), I4(6), I4(0), I4(10), I4(8)})},
        {"ReadHoldBins", [&] { m.ReadHoldBins(7, 50, 11, 9); }, Arr({U1(5), I4(7), I4(50), I4(11), I4(9)})},
        {"WriteHoldBins", [&] { m.WriteHoldBins(8, 0, 12, TVariant(true)); },
         Arr({U1(6), I4(8), I4(0), I4(12), TVariant(true)})},
        {"ReadTimeArch parts", [&] { m.ReadTimeArch(9, 1, 2, 24, 3, 5, 14, 30, 0, dt); },
         Arr({U1(8), I4(9), I4(1), I4(2), I4(24), I4(3), I4(5), I4(14), I4(30), I4(0), dt})},
        {"ReadTimeArch time", [&] { m.ReadTimeArch(10, 1, time, dt, 3); },
         Arr({U1(8), I4(10), I4(1), I4(3), I4(24), I4(3), I4(5), I4(14), I4(30), I4(0), dt})},
        {"ReadTimeArch2", [&] { m.ReadTimeArch(11, 2, time, dt, 1, 0, 1); },
         Arr({U1(12), I4(11), I4(2), I4(1), TVariant::Date(time), dt, I4(1), I4(0)})},
        {"ReadIndexArch", [&] { m.ReadIndexArch(12, 3, 4, 5, dt); },
         Arr({U1(9), I4(12), I4(3), I4(4), I4(5), dt})},
        {"ReadStatus", [&] { m.ReadStatus(13, 1000); }, Arr({U1(10), I4(13), I4(1000)})},
        {"Diagnostics", [&] { m.Diagnostics(14, 0, 1, 0xFF00); },
         Arr({U1(11), I4(14), I4(0), I4(1), I4(0xFF00)})},
        {"GetDeviceInfo", [&] { m.GetDeviceInfo(15); }, Arr({U1(15), I4(15)})},
        {"SetDeviceMode", [&] { m.SetDeviceMode(16, 0, 2, 7); },
         Arr({U1(16), I4(16), I4(0), U1(2), TVariant(uint32_t{7})})},
    };
    for (const auto& c : cases) {
      const size_t before = Count(fake_->record.tasks);
      c.call();
      // Each call must add exactly one task record. The check names the method, so a failure shows
      // which one broke.
      QVERIFY2(Count(fake_->record.tasks) == before + 1, c.name);
      QCOMPARE(Show(Last(fake_->record.tasks)), Show(c.expected));
    }
    // The synchronous ones send the same arrays through AddInplaceTask (one record for archives).
    SetInplace(Arr({U1(8), I4(20), U1(1), U1(65), Arr({I4(1)}), I4(0)}));
    TVariant v;
    QCOMPARE(m.ReadTimeArchI(20, 1, time, dt, v), 0);
    // The synchronous archive read asks for a single record, which is the count 1 at position 3.
    QCOMPARE(Show(Last(fake_->record.tasks)),
             Show(Arr({U1(8), I4(20), I4(1), I4(1), I4(24), I4(3), I4(5), I4(14), I4(30), I4(0), dt})));
    QCOMPARE(m.ReadIndexArchI(21, 3, 7, dt, v), 0);
    QCOMPARE(Show(Last(fake_->record.tasks)), Show(Arr({U1(9), I4(21), I4(3), I4(1), I4(7), dt})));
    TVariant mode = Arr({I4(1), I4(2)});
    QCOMPARE(m.SetDeviceModeI(22, 0, 3, mode), 0);
    QCOMPARE(Show(Last(fake_->record.tasks)), Show(Arr({U1(16), I4(22), I4(0), U1(3), Arr({I4(1), I4(2)})})));
    // SetDeviceModeI replaces its in-out argument with the answer's value, [1].
    QCOMPARE(Show(mode), Show(Arr({I4(1)})));  // replaced by the answer
  }

  void exchangeResultsReachReceiverAndEventOnTheGuiThread() {
    TRS485Transport t;
    TModbusMaster m;
    GoLive(t, m);
    TReceiver first, second;
    // Query IDs are handed out from 0, in request order.
    QCOMPARE(m.RequestQID(&first), 0);
    QCOMPARE(m.RequestQID(&second), 1);
    second.fail = true;  // swallowed
    QThread* seenOn = nullptr;
    QList<int> order;
    connect(&m, &TModbusMaster::OnExchange, this,
            [&](QObject*, int qid, int addr, int fun, const TVariant& value, int result) {
              seenOn = QThread::currentThread();
              order << qid;
              QCOMPARE(addr, 1);
              QCOMPARE(fun, 4);
              QCOMPARE(value.Count(), 2);
              QCOMPARE(result, qid == 1 ? 11 : 0);
            });
    m.ReadInputRegs(1, 0, 0, I4(4), 2);
    // QID 1 is not processed until its answer arrives.
    QVERIFY(!m.IsQIDProcessed(1));
    test::TFakeMaster* fm = fake_->Master();
    // Answers are pushed from a plain worker thread, yet the signal and the receivers still get
    // them on the GUI thread, in answer order.
    std::thread worker([fm] {
      for (int qid : {0, 1})
        fm->Exchange(Arr(
            {U1(4), I4(qid), U1(1), U1(4), Arr({TVariant(1.5f), TVariant(2.5f)}), I4(qid == 1 ? 11 : 0)}));
    });
    worker.join();
    // Processes events until QID 1's answer has been delivered.
    QVERIFY(m.WaitForQID(1, 15000));
    QCOMPARE(seenOn, QCoreApplication::instance()->thread());
    QCOMPARE(order, (QList<int>{0, 1}));
    // LastErr holds the result of the last answer delivered, 11 from QID 1.
    QCOMPARE(m.LastErr(), 11);
    QCOMPARE(first.calls, (QList<QPair<int, int>>{{0, 0}}));
    // The second receiver got its call even though it throws.
    QCOMPARE(second.calls, (QList<QPair<int, int>>{{1, 11}}));
    // With a zero timeout, both WaitForQID on a QID that was never answered and WaitForAnyQID
    // return false.
    QVERIFY(!m.WaitForQID(5, 0));
    int any = 0;
    QVERIFY(!m.WaitForAnyQID(any, 0));
  }

  void synchronousCallsReturnTheCodeAndValue() {
    TRS485Transport t;
    TModbusMaster m;
    GoLive(t, m);
    SetInplace(Arr({U1(1), I4(9), U1(1), U1(17), TVariant("Gauge"), I4(0)}));
    QString name = "old";
    QCOMPARE(m.GetDeviceNameI(9, name), 0);
    QCOMPARE(name, QString("Gauge"));
    SetInplace(Arr({U1(10), I4(9), U1(1), U1(7), U1(0x5A), I4(0)}));
    uint8_t status = 0;
    QCOMPARE(m.ReadStatusI(9, 0, status), 0);
    QCOMPARE(status, uint8_t{0x5A});
    SetInplace(Arr({U1(2), I4(9), U1(1), U1(3), TVariant(), I4(17)}));
    TVariant v = I4(123);
    QCOMPARE(m.ReadHoldRegsI(9, 0, 0, I4(4), 1, v), 17);
    // A non-zero result code, 17, is returned and also leaves the value empty, replacing 123.
    QVERIFY(v.IsEmpty());
    QCOMPARE(m.LastErr(), 17);
    SetInplace(TVariant());  // the server object had no transport
    // An empty answer gives 18, both as the return value and in LastErr.
    QCOMPARE(m.ReadInputBinsI(9, 0, 0, 1, v), 18);
    QCOMPARE(m.LastErr(), 18);
  }

  void serverGoneEndsASynchronousWaitWithNoTransport() {
    TRS485Transport t;
    TModbusMaster m;
    GoLive(t, m);
    auto& r = fake_->record;
    {
      std::lock_guard<std::mutex> g(r.m);
      // The fake server holds the next in-place call until it is released.
      r.blockInplace = true;
    }
    std::atomic<bool> returned{false};
    // Waits until the call is held, stops the server from another thread, and releases the hold
    // only after the synchronous call has returned. So the call can end only because the server
    // went away.
    std::thread killer([&] {
      {
        std::unique_lock<std::mutex> g(r.m);
        r.cv.wait(g, [&] { return r.inplaceWaiting; });
      }
      std::thread stop([&] { fake_->Stop(); });
      while (!returned) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      {
        std::lock_guard<std::mutex> g(r.m);
        r.blockInplace = false;
        r.cv.notify_all();
      }
      // Stop can finish once the hold has been released.
      stop.join();
    });
    TVariant v;
    const int32_t code = m.ReadHoldRegsI(1, 0, 0, I4(4), 1, v);
    returned = true;
    killer.join();
    // The wait ended with 18, the same code as an answer without a transport.
    QCOMPARE(code, 18);
    QCOMPARE(m.LastErr(), 18);
  }

  void queryIdsReuseReleasedSlotsAndTheListShrinks() {
    // No transport is needed, because the master keeps the query IDs itself.
    TModbusMaster m;
    auto a = std::make_unique<TReceiver>();
    TReceiver b, c, d;
    QCOMPARE(m.RequestQID(a.get()), 0);
    QCOMPARE(m.RequestQID(&b), 1);
    QCOMPARE(m.RequestQID(&c), 2);
    QCOMPARE(m.RequestQID(&b), 3);
    m.ReleaseQID(&b);  // both of its slots
    // Slots 1 and 3 are freed, and the trailing slot 3 is dropped, which leaves 3 entries with
    // slot 1 empty.
    QCOMPARE(m.QIDListCount(), 3);
    QCOMPARE(m.NilCount(), 1);
    // The empty slot 1 is reused before the list grows.
    QCOMPARE(m.RequestQID(&d), 1);
    QCOMPARE(m.NilCount(), 0);
    m.ReleaseQID(2);
    m.ReleaseQID(&d);
    // Freeing slots 2 and 1 leaves slot 0 as the last one, so the list shrinks to 1 entry with
    // none empty.
    QCOMPARE(m.QIDListCount(), 1);
    QCOMPARE(m.NilCount(), 0);
    a.reset();  // a receiver that goes leaves its master
    QCOMPARE(m.QIDListCount(), 0);
    m.NotifyQID(&m, 0, 1, 3, TVariant(), 0);  // nobody there: nothing happens
  }

  void remoteServerTakesItsTokenFromTheClientSettingsOnly() {
    const std::string token = "client-Token-0815";
    if (!fake_->StartWithRemote(token)) QSKIP("openssl cannot make a certificate");
    const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
    const QString config = QString::fromStdString(fake_->Dir()) + "/config";
    // ClientSettingsFileName below is resolved after this change, so the settings file lands in
    // the temporary directory. The old value is restored at the end.
    qputenv("XDG_CONFIG_HOME", config.toUtf8());
    QDir().mkpath(config + "/Kavrin");
    const QString tokenFile = QString::fromStdString(fake_->Dir()) + "/token";
    {
      QFile f(tokenFile);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(QByteArray::fromStdString(token + "\n"));
    }
    // Readable and writable by the owner only, which is the accepted case.
    QFile::setPermissions(tokenFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    {
      QFile ini(QString::fromStdString(ClientSettingsFileName()));
      QVERIFY(ini.open(QIODevice::WriteOnly));
      ini.write(QStringLiteral("[Remote]\nPort=%1\nCaFile=%2/cert.pem\nTokenFile=%3\n")
                    .arg(fake_->RemotePort())
                    .arg(QString::fromStdString(fake_->Dir()), tokenFile)
                    .toUtf8());
    }
    // Static because the handler must be a plain function pointer, so the lambda cannot capture
    // anything.
    static QStringList warnings;
    warnings.clear();
    auto previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { warnings << text; });
    {
      TRS485Transport t;
      TModbusMaster m;
      t.SetUseDCOM(true);
      t.SetRemoteMachineName("localhost");
      // UseDCOM together with a machine name selects the remote kind before any link exists.
      QCOMPARE(t.ConnectKind(), ckRemote);
      GoLive(t, m);
      QCOMPARE(m.ConnectKind(), ckRemote);
    }
    // A token file that others can read is refused: no link, and the token is named nowhere.
    QFile::setPermissions(tokenFile,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    {
      TRS485Transport t;
      t.SetUseDCOM(true);
      // The port can also be given in the machine name, as host:port.
      t.SetRemoteMachineName(QStringLiteral("localhost:%1").arg(fake_->RemotePort()));
      t.SetLiveChannel(true);
      QVERIFY(!t.LiveChannel());
    }
    qInstallMessageHandler(previous);
    qputenv("XDG_CONFIG_HOME", oldConfig);
    // The refusal is explained in a warning, and the token itself never appears in any warning.
    QVERIFY(warnings.join("\n").contains("owner only"));
    QVERIFY(!warnings.join("\n").contains(QString::fromStdString(token)));
  }

  void portNamesAreCheckedAndSettingsArraysHaveTheirLayouts() {
    TRS232Transport t;
    struct TCase {
      QString port;
      bool ok;
    };
    // Outside /dev: a path is taken when it leads to a character device (as a simulator's link to its
    // pseudo-terminal does), whatever else it leads to is refused.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString toDevice = dir.filePath("gauge"), toFile = dir.filePath("to-file"),
                  file = dir.filePath("file");
    QVERIFY(QFile::link("/dev/null", toDevice));
    {
      QFile f(file);
      QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QVERIFY(QFile::link(file, toFile));
    const TCase cases[] = {{"COM1", true},
                           {"com12", true},
                           {"COM255", true},
                           {"/dev/pts/7", true},
                           {"COM0", false},
                           {"COM256", false},
                           {"LPT1", false},
                           {"COM", false},
                           {"COM+1", false},
                           {"dev/ttyS0", false},
                           {"/dev/../etc/x", false},
                           {toDevice, true},
                           {toFile, false},
                           {file, false},
                           {dir.filePath("none"), false}};
    for (const auto& c : cases) {
      // Each case starts from COM3, so a refused port leaves COM3 in place.
      t.SetPort("COM3");
      messages_.clear();
      t.SetPort(c.port);
      QCOMPARE(t.Port(), c.ok ? c.port : QString("COM3"));
      // The refusal names the field and the value.
      QCOMPARE(messages_,
               c.ok ? QStringList() : QStringList{"Неверно задан параметр! COM-порт: «" + c.port + "»."});
    }
    QCOMPARE(t.DisplayName(), QString("RS232"));
    QCOMPARE(t.TransportType(), ttRS232);
    t.SetFlowControl(fcHardware);
    // GetProps gives the nine-element array the settings frame uses. ServerProps gives the
    // seven-element array sent to the server, with the two U1 fields widened to uint32.
    QCOMPARE(Show(t.GetProps()), Show(Arr({U1(0), TVariant("COM3"), U1(4), U1(1), I4(500), I4(10), I4(10),
                                           TVariant(""), TVariant(false)})));
    QCOMPARE(Show(t.ServerProps()), Show(Arr({U1(0), TVariant("COM3"), TVariant(uint32_t{4}),
                                              TVariant(uint32_t{1}), I4(500), I4(10), I4(10)})));
    // SetProps takes the array without the port check, and a short array changes nothing of the batch.
    t.SetProps(Arr({U1(0), TVariant("/dev/ttyUSB0"), U1(8), U1(0), I4(1), I4(2), I4(3), TVariant("host"),
                    TVariant(true)}));
    QCOMPARE(t.Port(), QString("/dev/ttyUSB0"));
    QCOMPARE(t.Speed(), cts600);
    QVERIFY(t.UseDCOM());
    QCOMPARE(t.ConnectKind(), ckRemote);
    QCOMPARE(t.RemoteMachineName(), QString("host"));
    // A two-element array is refused with EVariantError, and the transport is not left in an
    // update batch afterwards.
    QVERIFY_THROWS_EXCEPTION(EVariantError, t.SetProps(Arr({U1(0), TVariant("COM1")})));
    QVERIFY(!t.Updating());
  }
};

// Runs with a QCoreApplication only, without a GUI.
QTEST_GUILESS_MAIN(ClientComponentsTest)
#include "client_components_test.moc"
