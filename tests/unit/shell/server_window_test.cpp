// The server window offscreen: its tree, the columns of each view, the menu, "Показать" against the real
// server factory with live serial links on pseudo-terminals, the refused close and the log folder.
#include "server/shell/server_window.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QHeaderView>
#include <QMenuBar>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QUrl>
#include <QtTest>
#include <vector>

#include "platform/variant.h"
#include "server/core/base_master.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"
#include "server/modbus/modbus_master.h"
#include "server/modbus_tcp/modbus_tcp_service.h"
#include "server/transports/com_transport.h"
#include "tests/support/property_arrays.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait.h"

using namespace kavrin;

namespace {

// Searches the whole tree, children included, so a second-level node such as "Действий" is found
// as well. The first exact match in column 0 wins. Returns nullptr when nothing matches, which the
// Modbus TCP test relies on to prove a node is absent.
QTreeWidgetItem* Node(QTreeWidget* tree, const QString& text) {
  const auto found = tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
  return found.isEmpty() ? nullptr : found.first();
}

// Collects only direct children, in order, by their column 0 text. An item without children gives
// an empty list, which the "Показать" checks compare against.
QStringList Children(QTreeWidgetItem* item) {
  QStringList out;
  for (int i = 0; i < item->childCount(); ++i) out << item->child(i)->text(0);
  return out;
}

// Receives what the window asks the desktop to open.
class TOpenRecorder : public QObject {
  Q_OBJECT
 public:
  // Every URL the window asked to open, in order of arrival and with duplicates kept, so a test
  // can count the opens; clear it before use.
  QList<QUrl> Opened;
 public slots:
  // QDesktopServices calls this slot by the name passed to setUrlHandler, so renaming it silently
  // stops the recording.
  void Open(const QUrl& url) { Opened << url; }
};

}  // namespace

// All tests share one temporary data directory, one recorder and the process-wide server factory
// and log keeper set up in initTestCase. Each test must therefore release the transports and
// masters it creates before the next one runs.
class ServerWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY(FData.isValid());
    // Set before the factory and log keeper are created, so that anything reading it afterwards
    // sees the temporary directory.
    qputenv("KAVRIN_APPDATA", FData.path().toUtf8());
    RegisterComTransports();
    RegisterModbusMaster();
    CreateServerFactory();
    TLogKeeperOptions options;
    options.logDir = (FData.path() + "/Logs").toStdString();
    CreateLogKeeper(options);
    // Routes every file URL to the recorder instead of a real opener; the log-folder test reads
    // what arrived.
    QDesktopServices::setUrlHandler("file", &FRecorder, "Open");
  }

  void cleanupTestCase() {
    // The handler goes first, so nothing reaches the recorder while the rest is torn down.
    QDesktopServices::unsetUrlHandler("file");
    FreeServerFactory();
    FreeLogKeeper();
  }

  void treeHoldsTheViewsAndWindowItsCaption() {
    TServerForm form;
    QCOMPARE(form.windowTitle(), QString("Каврин Сервер 10.ftp"));
    auto* tree = form.findChild<QTreeWidget*>("FrameSelectionTV");
    QVERIFY(tree);
    QStringList top;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) top << tree->topLevelItem(i)->text(0);
    QCOMPARE(top, (QStringList{"Журнал", "Мастеры", "Транспорты", "Diag"}));
    QCOMPARE(Children(tree->topLevelItem(0)), (QStringList{"Действий", "Ввода/вывода"}));
    // Only "Журнал" starts with children; the transport list is filled by "Показать" alone.
    for (int i = 1; i < tree->topLevelItemCount(); ++i) QCOMPARE(tree->topLevelItem(i)->childCount(), 0);
    QCOMPARE(tree->indentation(), 19);
    QVERIFY(form.findChild<QWidget*>("Splitter1"));
    QVERIFY(form.findChild<QWidget*>("StatusBar1"));
  }

  // Each row gives a node's text, the header captions of its list view and their widths in pixels;
  // an empty caption list marks a node that has no view.
  void eachViewShowsItsColumns_data() {
    QTest::addColumn<QString>("node");
    QTest::addColumn<QStringList>("captions");
    QTest::addColumn<QList<int>>("widths");
    QTest::newRow("Журнал") << "Журнал" << QStringList{"Название"} << QList<int>{300};
    QTest::newRow("Действий") << "Действий" << QStringList{"№", "Дата/Время", "Действие", "Дополнительно"}
                              << QList<int>{60, 120, 200, 100};
    QTest::newRow("Ввода/вывода") << "Ввода/вывода" << QStringList{"№",        "Дата/Время", "ID канала",
                                                                   "Действие", "Результат",  "Данные"}
                                  << QList<int>{60, 120, 50, 100, 100, 300};
    QTest::newRow("Мастеры") << "Мастеры" << QStringList{"Название"} << QList<int>{300};
    QTest::newRow("Транспорты") << "Транспорты" << QStringList{"Название"} << QList<int>{300};
    QTest::newRow("Diag") << "Diag" << QStringList{} << QList<int>{};
  }

  void eachViewShowsItsColumns() {
    QFETCH(QString, node);
    QFETCH(QStringList, captions);
    QFETCH(QList<int>, widths);
    TServerForm form;
    auto* tree = form.findChild<QTreeWidget*>("FrameSelectionTV");
    // Go through another view first, so that the switch frees the view shown before.
    tree->setCurrentItem(Node(tree, "Ввода/вывода"));
    tree->setCurrentItem(Node(tree, node));
    // For a node without a view, no list frame may remain either, which shows the earlier
    // "Ввода/вывода" frame was freed rather than kept hidden.
    if (captions.isEmpty()) {
      QCOMPARE(form.CurrentFrame(), nullptr);
      QCOMPARE(form.findChildren<TLVServerFrame*>().size(), 0);
      return;
    }
    // Exactly one frame: the one selected first is gone.
    QCOMPARE(form.findChildren<TLVServerFrame*>().size(), 1);
    auto* frame = qobject_cast<TLVServerFrame*>(form.CurrentFrame());
    QVERIFY(frame);
    QCOMPARE(frame->LV->objectName(), QString("LV"));
    QCOMPARE(frame->LV->columnCount(), captions.size());
    for (int i = 0; i < captions.size(); ++i) {
      QCOMPARE(frame->LV->headerItem()->text(i), captions[i]);
      QCOMPARE(frame->LV->columnWidth(i), widths[i]);
    }
    // A freshly made view starts without rows here.
    QCOMPARE(frame->LV->topLevelItemCount(), 0);
  }

  void menuEntriesWithoutAnOperationAreDisabled() {
    TServerForm form;
    auto* bar = form.findChild<QMenuBar*>("MainMenu1");
    QVERIFY(bar);
    QStringList menus;
    for (QAction* a : bar->actions()) menus << a->text();
    QCOMPARE(menus, (QStringList{"&Управление", "&Журналы", "?"}));
    // Menu is the index of the top-level menu in the bar, Caption the entry's text, Enabled its
    // expected state.
    struct TEntry {
      int Menu;
      QString Caption;
      bool Enabled;
    };
    const std::vector<TEntry> entries = {
        {0, "Выход", true},    {1, "Вести журнал", false}, {1, "Очистить журналы", false},
        {1, "Показать", true}, {1, "Лог", true},           {2, "Версия...", false}};
    QList<QStringList> captions(3);
    for (int m = 0; m < 3; ++m)
      for (QAction* a : bar->actions()[m]->menu()->actions()) captions[m] << a->text();
    for (const auto& e : entries) {
      const int index = captions[e.Menu].indexOf(e.Caption);
      QVERIFY2(index >= 0, qPrintable(e.Caption));
      QCOMPARE(bar->actions()[e.Menu]->menu()->actions()[index]->isEnabled(), e.Enabled);
    }
    QCOMPARE(captions[1], (QStringList{"Вести журнал", "Очистить журналы", "Показать", "Лог"}));
    // Only their presence is checked, under the object names other code looks them up by.
    for (const char* name : {"ExitA", "KeepLogA", "ClearLogA", "AboutA", "ShowHideFormA"})
      QVERIFY2(form.findChild<QAction*>(name), name);

    QSignalSpy exit(&form, &TServerForm::ExitRequested);
    form.findChild<QAction*>("ExitA")->trigger();
    // One trigger gives exactly one ExitRequested.
    QCOMPARE(exit.size(), 1);
  }

  void showListsLiveTransportsByClassWithoutDuplicates() {
    TServerForm form;
    auto* tree = form.findChild<QTreeWidget*>("FrameSelectionTV");
    QTreeWidgetItem* transports = Node(tree, "Транспорты");
    QAction* show = form.findChild<QAction*>("ShowMI");
    QVERIFY(show);

    show->trigger();
    // With no transports, "Показать" leaves the node empty.
    QCOMPARE(Children(transports), QStringList{});

    // The far ends of the links: pseudo-terminal pairs whose slave sides the transports open.
    test::TPtyPair a, b;
    const int32_t rs232 = ServerFactory()->CreateTransportInplace(test::Rs232Props({.Port = a.Path()}));
    // kNoID means creation failed, for instance when the port cannot be opened.
    QVERIFY(rs232 != kNoID);
    show->trigger();
    QCOMPARE(Children(transports), QStringList{"TRS232Transport"});

    const int32_t rs485 = ServerFactory()->CreateTransportInplace(test::Rs485Props({.Port = b.Path()}));
    QVERIFY(rs485 != kNoID);
    // Repeating "Показать" with the same two links must not add their rows a second time.
    for (int twice = 0; twice < 2; ++twice) {
      show->trigger();
      QCOMPARE(Children(transports), (QStringList{"TRS232Transport", "TRS485Transport"}));
    }
    // The listed nodes carry no view: selecting one shows nothing.
    tree->setCurrentItem(transports->child(0));
    QCOMPARE(form.CurrentFrame(), nullptr);

    ServerFactory()->ReleaseTransport(rs232);
    ServerFactory()->ReleaseTransport(rs485);
    // The final check expects an empty list, so the factory must have finished freeing both links
    // before "Показать" runs again.
    QVERIFY(ServerFactory()->WaitIdle(30000));
    show->trigger();
    QCOMPARE(Children(transports), QStringList{});
  }

  // The tree's statistics columns: a link row after "Показать", and a master row that the open window
  // adds and refreshes by itself, both counting a request to a device that stays silent.
  void linkAndMasterRowsShowTheirStatistics() {
    TServerForm form;
    auto* tree = form.findChild<QTreeWidget*>("FrameSelectionTV");
    // A name column plus five statistics columns.
    QCOMPARE(tree->columnCount(), 6);
    QStringList header;
    for (int c = 0; c < tree->columnCount(); ++c) header << tree->headerItem()->text(c);
    QCOMPARE(header, (QStringList{"", "Запросы", "Ошибки", "p50", "p99", "Последняя ошибка"}));

    test::TPtyPair silent;
    // Nothing answers on the far side of the pair, so the request counts as unanswered.
    const int32_t link = ServerFactory()->CreateTransportInplace(
        test::Rs485Props({.Port = silent.Path(), .AnswerDelayMs = 50}));
    QVERIFY(link != kNoID);
    // The value callback is ignored; the master is tied to the link afterwards by the link's ID.
    const int32_t id = ServerFactory()->CreateMaster([](const TVariant&) {}, test::ModbusMasterProps({}));
    std::shared_ptr<TBaseMaster> master = ServerFactory()->GetMaster(id);
    QVERIFY(master);
    master->SetTransportID(link);
    form.show();
    QTreeWidgetItem* masters = Node(tree, "Мастеры");
    // The row appears only once the shown window refreshes itself.
    QTRY_COMPARE_WITH_TIMEOUT(masters->childCount(), 1, 30000);
    // For a master with ID 5 the caption reads "Modbus [5] адрес 1".
    QCOMPARE(masters->child(0)->text(0), QString("Modbus [%1] адрес 1").arg(id));
    QCOMPARE(masters->child(0)->text(1), QString("0"));

    master->AddTask(test::ModbusTaskProps("read-holding", {"0", "1", "u16"}, 1));
    // Waits for the exchange itself first; the row then lags until the next timer refresh.
    QVERIFY(test::WaitUntil([&] { return master->Stats().Snapshot().RequestCount() == 1; }));
    QTRY_COMPARE_WITH_TIMEOUT(masters->child(0)->text(1), QString("1"), 30000);  // the timer refreshed it
    QCOMPARE(masters->child(0)->text(2), QString("1"));
    QVERIFY(masters->child(0)->text(4).endsWith(" ms"));
    QVERIFY(masters->child(0)->text(5).startsWith("1 ("));  // mbcNoAnswer, with its time

    form.findChild<QAction*>("ShowMI")->trigger();
    QTreeWidgetItem* transports = Node(tree, "Транспорты");
    QCOMPARE(transports->childCount(), 1);
    // The link's row counts the same single request and its error, but only after "Показать".
    QCOMPARE(transports->child(0)->text(1), QString("1"));
    QCOMPARE(transports->child(0)->text(2), QString("1"));

    // The local reference is dropped before the factory frees the master, so this test keeps
    // nothing alive.
    master.reset();
    ServerFactory()->FreeMaster(id);
    ServerFactory()->ReleaseTransport(link);
    QVERIFY(ServerFactory()->WaitIdle(30000));
    QTRY_COMPARE_WITH_TIMEOUT(masters->childCount(), 0, 30000);  // a freed master leaves the tree
    form.hide();
  }

  void modbusTcpViewListsConnectionsAndUnitsWhileTheFrontendRuns() {
    // Port 0 lets the system pick the listening port; units 1 and 7 name a serial port path that
    // cannot exist.
    const QString ini = FData.path() + "/mbtcp.ini";
    {
      QFile f(ini);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(
          "[ModbusTcp]\nEnabled=1\nAddress=127.0.0.1:0\n"
          "Unit1=--transport rs485 --port /dev/null/none --addr 3\n"
          "Unit7=--transport rs485 --port /dev/null/none --addr 4\n");
    }
    mbtcp::StartModbusTcp(ini.toStdString());
    QVERIFY(mbtcp::ModbusTcp());
    // A "host:port" string; the port is the part after the last colon.
    const QString bound = QString::fromStdString(mbtcp::ModbusTcp()->BoundAddress());
    {
      TServerForm form;
      auto* tree = form.findChild<QTreeWidget*>("FrameSelectionTV");
      QVERIFY(Node(tree, "Modbus TCP"));
      tree->setCurrentItem(Node(tree, "Modbus TCP"));
      auto* frame = qobject_cast<TModbusTcpServerFrame*>(form.CurrentFrame());
      QVERIFY(frame);
      QCOMPARE(frame->ConnectionsLV->topLevelItemCount(), 0);
      // Row 1 is unit 7, with its transport and port, address 4, and the state "закрыт".
      QCOMPARE(frame->UnitsLV->topLevelItemCount(), 2);
      QCOMPARE(frame->UnitsLV->topLevelItem(1)->text(0), QString("7"));
      QCOMPARE(frame->UnitsLV->topLevelItem(1)->text(1), QString("rs485 /dev/null/none"));
      QCOMPARE(frame->UnitsLV->topLevelItem(1)->text(2), QString("4"));
      QCOMPARE(frame->UnitsLV->topLevelItem(1)->text(3), QString("закрыт"));

      // A plain loopback client. getsockname yields its local port, which the connection row must
      // show.
      const int client = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(bound.section(':', -1).toUInt()));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      QCOMPARE(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      sockaddr_in local{};
      socklen_t len = sizeof local;
      getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
      // The frame refreshes itself once a second.
      QTRY_COMPARE_WITH_TIMEOUT(frame->ConnectionsLV->topLevelItemCount(), 1, 10000);
      QCOMPARE(frame->ConnectionsLV->topLevelItem(0)->text(1),
               QString("127.0.0.1:%1").arg(ntohs(local.sin_port)));
      ::close(client);
      // After the client closes, a later refresh drops the row.
      QTRY_COMPARE_WITH_TIMEOUT(frame->ConnectionsLV->topLevelItemCount(), 0, 10000);
    }
    // Stopped only after the form is destroyed; a form made afterwards has no Modbus TCP node.
    mbtcp::StopModbusTcp();
    TServerForm without;
    QVERIFY(!Node(without.findChild<QTreeWidget*>("FrameSelectionTV"), "Modbus TCP"));
  }

  void closeIsRefusedAndOnlyHidesTheWindow() {
    TServerForm form;
    form.ShowHideFormA->trigger();
    QVERIFY(form.isVisible());
    QVERIFY(form.ShowHideFormA->isChecked());
    // close() returns false because the close is refused; the window is hidden and the checkable
    // show/hide action is unchecked with it.
    QVERIFY(!form.close());
    QVERIFY(!form.isVisible());
    QVERIFY(!form.ShowHideFormA->isChecked());
    // Still usable afterwards.
    form.ShowHideFormA->trigger();
    QVERIFY(form.isVisible());
  }

  void versionIsTheBuildsVersionInFourNumbers() {
    const QString version = QString::fromStdString(GetVersion());
    QVERIFY2(QRegularExpression("^\\d+\\.\\d+\\.\\d+\\.\\d+$").match(version).hasMatch(),
             qPrintable(version));
    QVERIFY(version.startsWith(QString(KAVRIN_VERSION) + "."));
  }

  void logMenuOpensTheLogFolderOnlyWhenItExists() {
    TServerForm form;
    QAction* log = form.findChild<QAction*>("LogMI");
    const QString dir = QString::fromStdString(LogKeeper()->LogDir());
    // With the folder gone, the log entry must open nothing.
    QDir(dir).removeRecursively();
    FRecorder.Opened.clear();
    log->trigger();
    QCOMPARE(FRecorder.Opened.size(), 0);

    QVERIFY(QDir().mkpath(dir));
    log->trigger();
    // Once the folder exists, the log entry opens it exactly once, as a local file URL.
    QCOMPARE(FRecorder.Opened, QList<QUrl>{QUrl::fromLocalFile(dir)});

    // A click on the window itself (not on one of its controls) does the same.
    const QPointF at(2, 2);
    // A left-button release at (2,2), on the form rather than on a child control, sent straight to
    // the form.
    QMouseEvent release(QEvent::MouseButtonRelease, at, form.mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(&form, &release);
    // The second open is recorded beside the first.
    QCOMPARE(FRecorder.Opened.size(), 2);
  }

 private:
  // Removed with the test object, after cleanupTestCase has freed the factory and log keeper.
  QTemporaryDir FData;
  TOpenRecorder FRecorder;
};

QTEST_MAIN(ServerWindowTest)
#include "server_window_test.moc"
