// Helpers of LevelMonitor's offscreen tests: child programs (server, simulator) and message boxes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <string>
#include <vector>

namespace {

constexpr int kLong = 60000;  // generous limit of every wait on the server and the gauge

// A child program; for the simulator, its first line of output is the pseudo-terminal path. Started
// with posix_spawn: no fork handlers run in the child (the thread sanitizer refuses those of a
// multi-threaded parent).
class Child {
 public:
  Child(const QString& program, const QStringList& args) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> a{program.toStdString()};
    for (const auto& x : args) a.push_back(x.toStdString());
    std::vector<char*> argv;
    for (auto& x : a) argv.push_back(x.data());
    argv.push_back(nullptr);
    if (posix_spawn(&FPid, argv[0], &fa, nullptr, argv.data(), environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    FOut = out[0];
  }
  ~Child() {
    Stop();
    if (FOut >= 0) ::close(FOut);
  }
  QString FirstLine() {
    std::string line;
    QElapsedTimer t;
    t.start();
    char c;
    while (t.elapsed() < kLong) {
      pollfd p{FOut, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      if (::read(FOut, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return QString::fromStdString(line).trimmed();
  }
  void Signal(int sig) {
    if (FPid > 0) ::kill(FPid, sig);
  }
  // Everything the child writes until it closes its output.
  QByteArray ReadAll() {
    QByteArray all;
    char buf[4096];
    QElapsedTimer t;
    t.start();
    while (FOut >= 0 && t.elapsed() < kLong) {
      pollfd p{FOut, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      const ssize_t n = ::read(FOut, buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, n);
    }
    return all;
  }
  // The child's exit code once it ends; -1 when it did not run or did not end normally.
  int Wait() {
    if (FPid <= 0) return -1;
    int status = 0;
    waitpid(FPid, &status, 0);
    FPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Stop() {
    if (FPid <= 0) return;
    Signal(SIGCONT);
    Signal(SIGTERM);
    QElapsedTimer t;
    t.start();
    int status = 0;
    while (waitpid(FPid, &status, WNOHANG) == 0) {
      if (t.elapsed() > kLong) {
        Signal(SIGKILL);
        waitpid(FPid, &status, 0);
        break;
      }
      usleep(10000);
    }
    FPid = -1;
  }

 private:
  pid_t FPid = -1;
  int FOut = -1;
};

// Runs a program to its end; its exit code (-1 when it could not run) and what it wrote.
inline int RunProgram(const QString& program, const QStringList& args, QByteArray& out) {
  Child c(program, args);
  out = c.ReadAll();
  return c.Wait();
}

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
