// The client components against the real KavrinSrv and the simulated gauge on a pseudo-terminal: the
// link coming up, every Modbus method answered through OnExchange, synchronous reads, the device going
// away, and a port that cannot be opened.
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <cmath>
#include <map>

#include "client/com_transports.h"
#include "client/modbus_master.h"
#include "platform/automation/endpoint.h"
#include "platform/datetime.h"
#include "proto/kavrinsrv.pb.h"

using namespace kavrin;
using namespace kavrin::client;

namespace {

// Forces the int32_t constructor, so enum constants such as kavrinsrv::dtSingle reach the master
// as 32-bit integers.
TVariant I4(int32_t v) {
  return TVariant(v);
}
// The first value of a result (a single value or an array of them).
TVariant First(const TVariant& v) {
  // Indexes from LowBound rather than 0, because an array variant need not start at index 0.
  return v.IsArray() ? v[v.LowBound()] : v;
}

// The first scalar of a value, however deeply nested (an archive answer is records of fields).
TVariant FirstScalar(TVariant v) {
  while (v.IsArray()) v = TVariant(v[v.LowBound()]);
  return v;
}

// 2024-03-05 14:30:00 on the gauge's clock; its archives hold the 40 days before.
constexpr int64_t kGaugeClock = 1709649000;

// One OnExchange answer. The result starts at -1, so a stored 0 shows that an answer really
// arrived.
struct TResult {
  int mbAddr = 0, fun = 0, result = -1;
  TVariant value;
};

}  // namespace

// initTestCase starts one server for the whole case. Each test that needs a gauge starts its own
// simulator, and cleanup stops it again.
class ClientIntegrationTest : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  QProcess server_;
  std::unique_ptr<QProcess> sim_;
  QString simPort_;

  // The server and the simulator share this socket endpoint. The data folder differs from the one
  // initTestCase gives the test process, so their files do not mix.
  QProcessEnvironment Env() const {
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("KAVRIN_APPDATA", dir_.path() + "/data");
    env.insert("KAVRIN_ENDPOINT", "unix:" + dir_.path() + "/srv.sock");
    return env;
  }

  // The simulator prints its pseudo-terminal path as its first line. canReadLine is checked first
  // because waitForReadyRead does not report data that is already buffered. The fixed clock and
  // seed make the archive times predictable.
  void StartSim() {
    sim_ = std::make_unique<QProcess>();
    sim_->setProcessEnvironment(Env());
    sim_->setProcessChannelMode(QProcess::SeparateChannels);
    sim_->start(KAVRIN_SIM, {"--pty", "--addr", "1", "--speed", "9600", "--seed", "7", "--name", "TestGauge",
                             "--clock", QString::number(kGaugeClock)});
    QVERIFY(sim_->waitForStarted(15000));
    QVERIFY(QTest::qWaitFor([&] { return sim_->canReadLine() || sim_->waitForReadyRead(100); }, 20000));
    simPort_ = QString::fromUtf8(sim_->readLine()).trimmed();
    QVERIFY(simPort_.startsWith("/dev/"));
  }

  // Needs StartSim first. The spy is created before SetLiveChannel so that the connect signal
  // cannot be missed. The port settings are grouped between BeginUpdate and EndUpdate.
  void GoLive(TRS485Transport& t, TModbusMaster& m) {
    t.BeginUpdate();
    t.SetPort(simPort_);
    t.SetSpeed(cts9600);
    t.SetAnswerDelay(1000);
    t.EndUpdate();
    m.SetTransport(&t);
    QSignalSpy changes(&t, &TAnyTransportCustom::OnChangeConnected);
    t.SetLiveChannel(true);
    QVERIFY(changes.wait(20000));
    QVERIFY(t.LiveChannel());
    QVERIFY(m.HasServerObject());
  }

 private slots:
  // The variables are set on this process too, so the client code running here finds the same
  // socket as the server.
  void initTestCase() {
    QVERIFY(dir_.isValid());
    qputenv("KAVRIN_APPDATA", (dir_.path() + "/client").toUtf8());
    qputenv("KAVRIN_ENDPOINT", ("unix:" + dir_.path() + "/srv.sock").toUtf8());
    server_.setProcessEnvironment(Env());
    server_.start(KAVRIN_SRV, {});
    QVERIFY(server_.waitForStarted(15000));
    const std::string endpoint = "unix:" + (dir_.path() + "/srv.sock").toStdString();
    QVERIFY(QTest::qWaitFor([&] { return automation::LocalEndpointAlive(endpoint); }, 20000));
  }

  // Deferred deletes are delivered before the simulator is killed. The check is needed because one
  // test starts no simulator.
  void cleanup() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (sim_) {
      sim_->terminate();
      sim_->waitForFinished(15000);
      sim_.reset();
    }
  }

  void cleanupTestCase() {
    server_.terminate();
    QVERIFY(server_.waitForFinished(20000));
  }

  // All sixteen requests are queued without waiting. Answers may come back in any order, so they
  // are keyed by QID.
  void everyModbusMethodIsAnsweredThroughOnExchange() {
    StartSim();
    TRS485Transport t;
    TModbusMaster m;
    GoLive(t, m);
    std::map<int, TResult> got;
    QThread* seenOn = nullptr;
    connect(&m, &TModbusMaster::OnExchange, this,
            [&](QObject*, int qid, int addr, int fun, const TVariant& value, int result) {
              seenOn = QThread::currentThread();
              got[qid] = {addr, fun, result, value};
            });
    const TVariant f32 = I4(kavrinsrv::dtSingle), u16 = I4(kavrinsrv::dtUnsignedWord);
    const TVariant record = TVariant::Array({I4(19), I4(19), I4(19), I4(19), I4(4), I4(4), I4(4)});
    // 1709649000 - 16200 gives 1709632800, which is 10:00 on the gauge's day.
    const double tenOClock = DateTimeFromUnix(kGaugeClock - 4 * 3600 - 30 * 60);  // 10:00
    m.ReadInputRegs(1, 0, 49210, f32, 2);
    m.ReadHoldRegs(2, 0, 0, u16, 1);
    m.WriteHoldRegs(3, 0, 99, TVariant(uint16_t{40}));
    m.GetDeviceName(4);
    m.ReadStatus(5, 0);
    m.Diagnostics(6, 0, 0, 0x1234);
    m.GetDeviceInfo(7);
    m.ReadIndexArch(8, 0, 1, 0, record);
    m.ReadTimeArch(9, 0, tenOClock, record, 1);
    m.ReadTimeArch(10, 0, tenOClock, record, 1, 0, 0);
    const TCivilTime ten = DecodeDateTime(tenOClock);
    // The civil-time overload takes a two-digit year, so 2024 becomes 24.
    m.ReadTimeArch(11, 0, 1, ten.year % 100, ten.month, ten.day, ten.hour, 0, 0, record);
    m.WriteHoldBins(12, 0, 3, TVariant::Array({TVariant(true), TVariant(false), TVariant(true)}));
    m.ReadHoldBins(13, 0, 3, 3);
    m.ReadInputBins(14, 0, 0, 8);
    m.SetDeviceMode(15, 0, 0, 0);
    m.Exchange(16, 1, 3, 0,
               TVariant::Array(
                   {TVariant(uint8_t{0}), TVariant(uint8_t{0}), TVariant(uint8_t{0}), TVariant(uint8_t{1})}));
    // Only the count is awaited. The thread check below shows that every callback ran on the main
    // thread.
    QVERIFY(QTest::qWaitFor([&] { return got.size() >= 16; }, 60000));
    QCOMPARE(seenOn, QCoreApplication::instance()->thread());
    for (const auto& [qid, r] : got) {
      QVERIFY2(r.result == 0, qPrintable(QString("QID %1: result %2").arg(qid).arg(r.result)));
      QCOMPARE(r.mbAddr, 1);
    }
    // Distance + level = the level basis (20 m).
    QCOMPARE(got[1].value.Count(), 2);
    // Element 0 is the distance and element 1 is the level. Their sum must be the 20 m basis
    // within 0.01.
    QVERIFY(std::fabs(got[1].value[0].ToDouble() + got[1].value[1].ToDouble() - 20.0) < 0.01);
    QCOMPARE(got[1].fun, 4);
    QCOMPARE(First(got[2].value).ToInt32(), 1);
    QCOMPARE(got[4].value.ToString(), std::string("TestGauge"));
    QCOMPARE(got[7].value.Count(), 7);
    for (int qid : {8, 9, 10, 11}) QVERIFY2(got[qid].value.IsArray(), qPrintable(QString::number(qid)));
    QCOMPARE(FirstScalar(got[9].value).ToInt64(), kGaugeClock - 4 * 3600 - 30 * 60);
    const TVariant coils = got[13].value;
    QCOMPARE(coils.Count(), 3);
    QVERIFY(coils[0].ToBool() && !coils[1].ToBool() && coils[2].ToBool());
    QCOMPARE(got[14].value.Count(), 8);
    // rbegin is the largest QID, 16. Every result was checked above to be 0, so this also shows
    // that LastErr reads 0.
    QCOMPARE(m.LastErr(), got.rbegin()->second.result);

    // The same reads blocking.
    TVariant v;
    QCOMPARE(m.ReadInputRegsI(20, 0, 49210, f32, 1, v), 0);
    QVERIFY(First(v).ToDouble() > 0.0);
    QString name;
    QCOMPARE(m.GetDeviceNameI(21, name), 0);
    QCOMPARE(name, QString("TestGauge"));
    // 0xEE is a sentinel: if it changes, ReadStatusI wrote the byte.
    uint8_t status = 0xEE;
    QCOMPARE(m.ReadStatusI(22, 0, status), 0);
    QVERIFY(status != 0xEE);
    // QID 3 wrote 40 into register 99 earlier in this test.
    QCOMPARE(m.ReadHoldRegsI(23, 0, 99, u16, 1, v), 0);
    QCOMPARE(First(v).ToInt32(), 40);
    QCOMPARE(m.ReadTimeArchI(24, 0, tenOClock, record, v, 0, 0), 0);
    QCOMPARE(m.GetDeviceInfoI(25, v), 0);
    QCOMPARE(v.Count(), 7);
    QCOMPARE(m.ReadHoldBinsI(26, 0, 3, 1, v), 0);
    // Register 0x7000 is not on the gauge. The exception code is returned, v is left empty, and
    // LastErr records the code.
    QCOMPARE(m.ReadHoldRegsI(27, 0, 0x7000, u16, 1, v), int32_t{kavrinsrv::mbcIDA});
    QVERIFY(v.IsEmpty());
    QCOMPARE(m.LastErr(), int32_t{kavrinsrv::mbcIDA});

    // A periodic read stops with FreeTask.
    m.ReadStatus(30, 200);
    QVERIFY(m.WaitForQID(30, 20000));
    m.FreeTask(30);
  }

  // This spy is created after GoLive, so it sees only the disconnect. Argument 1 of the signal is
  // the connected state. Freeing tasks on a dead link must not fail, and a blocking read then
  // reports mbcNoTransport.
  void deviceGoneTakesTheLinkDown() {
    StartSim();
    TRS485Transport t;
    TModbusMaster m;
    GoLive(t, m);
    QSignalSpy changes(&t, &TAnyTransportCustom::OnChangeConnected);
    sim_->terminate();
    QVERIFY(sim_->waitForFinished(15000));
    QVERIFY(changes.wait(30000));
    QCOMPARE(changes.last().at(1).toBool(), false);
    QVERIFY(!t.LiveChannel());
    QVERIFY(!m.HasServerObject());
    m.FreeTask(1);
    m.FreeAllTasks();
    TVariant v;
    QCOMPARE(m.ReadHoldRegsI(1, 0, 0, I4(18), 1, v), int32_t{kavrinsrv::mbcNoTransport});
  }

  // No simulator is started here. The transport still emits OnChangeConnected, and the state it
  // carries is false.
  void aPortThatCannotBeOpenedLeavesTheLinkDown() {
    TRS485Transport t;
    TModbusMaster m;
    t.SetPort("/dev/kavrin-no-such-port");
    m.SetTransport(&t);
    QSignalSpy changes(&t, &TAnyTransportCustom::OnChangeConnected);
    t.SetLiveChannel(true);
    QVERIFY(changes.wait(30000));
    QCOMPARE(changes.last().at(1).toBool(), false);
    QVERIFY(!t.LiveChannel());
    QVERIFY(!m.HasServerObject());
  }
};

// Runs the tests under a QCoreApplication, without widgets.
QTEST_GUILESS_MAIN(ClientIntegrationTest)
#include "client_it_test.moc"
