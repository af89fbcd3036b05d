#include <QtTest>
class ClientDialogTest : public QObject {
  Q_OBJECT
};
QTEST_MAIN(ClientDialogTest)
#include "client_dialog_test.moc"
