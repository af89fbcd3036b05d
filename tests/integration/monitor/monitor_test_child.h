// Helpers of LevelMonitor's offscreen tests: child programs (server, simulator) and message boxes.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProcess>

namespace {

constexpr int kLong = 60000;  // generous limit of every wait on the server and the gauge

class Child {
 public:
  Child(const QString& program, const QStringList& args) {
    FProc.setProgram(program);
    FProc.setArguments(args);
    FProc.start();
    FProc.waitForStarted(kLong);
  }
  ~Child() {
    if (FProc.state() == QProcess::NotRunning) return;
    FProc.terminate();
    if (!FProc.waitForFinished(kLong)) FProc.kill(), FProc.waitForFinished(kLong);
  }
  QString FirstLine() {
    QElapsedTimer t;
    t.start();
    while (!FProc.canReadLine() && t.elapsed() < kLong) FProc.waitForReadyRead(200);
    return QString::fromUtf8(FProc.readLine()).trimmed();
  }

 private:
  QProcess FProc;
};

[[maybe_unused]] QMessageBox* OpenMessageBox() {
  for (auto* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
  return nullptr;
}

void CloseMessageBoxes() {
  for (auto* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) box->close();
  QCoreApplication::processEvents();
}

}  // namespace
