// A link of the tests' own: frames go to a scripted device function in the process instead of a port.
// It records every frame it is asked to send, can hold an exchange until the test opens a gate, and
// registers under a transport kind the Modbus tests do not otherwise use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/variant.h"
#include "server/core/base_transport.h"
#include "server/core/server_factory.h"

namespace kavrin::testing {

struct TSentFrame {
  std::vector<uint8_t> bytes;
  uint32_t props = 0;
  bool waitForAnswer = false;
  std::chrono::steady_clock::time_point at;
};

class TScriptedTransport : public TBaseTransport {
 public:
  // Answer bytes for a request; empty means the device stays silent.
  using Device = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& request)>;
  static constexpr TTransportType kKind = ttUSB;

  explicit TScriptedTransport(TTransportType kind = kKind) {
    FTransportType = kind;
    Resume();
  }
  ~TScriptedTransport() override {
    OpenGate();
    StopWorker();
  }

  static void Register() {
    TServerFactory::RegisterTransportClass(kKind, [] { return new TScriptedTransport(); });
  }
  // The same link posing as a dial-up modem line (the master treats its character format differently).
  static void RegisterAsModem() {
    TServerFactory::RegisterTransportClass(ttModem, [] { return new TScriptedTransport(ttModem); });
  }

  void SetDevice(Device device) {
    std::lock_guard<std::mutex> g(lock_);
    device_ = std::move(device);
  }
  // While closed, every exchange waits in RunTask until the gate opens.
  void CloseGate() {
    std::lock_guard<std::mutex> g(lock_);
    gateOpen_ = false;
  }
  void OpenGate() {
    {
      std::lock_guard<std::mutex> g(lock_);
      gateOpen_ = true;
    }
    cv_.notify_all();
  }
  std::vector<TSentFrame> Frames() {
    std::lock_guard<std::mutex> g(lock_);
    return frames_;
  }
  // Waits until at least n frames were sent (or held at the gate).
  bool WaitFrames(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, limit, [&] { return frames_.size() >= n; });
  }

  bool RunTask(TBaseTransportTask* task) override {
    Device device;
    std::vector<uint8_t> request(task->Buf, task->Buf + task->Bufsize);
    {
      std::unique_lock<std::mutex> g(lock_);
      frames_.push_back({request, task->Props, task->WaitForAnswer, std::chrono::steady_clock::now()});
      cv_.notify_all();
      cv_.wait(g, [&] { return gateOpen_; });
      device = device_;
    }
    if (!task->WaitForAnswer) return true;
    const std::vector<uint8_t> answer = device ? device(request) : std::vector<uint8_t>{};
    if (answer.empty()) return false;
    FTempBufSize = static_cast<int32_t>(std::min<size_t>(answer.size(), kTransportBufSize));
    std::memcpy(FTempBuf, answer.data(), static_cast<size_t>(FTempBufSize));
    return true;
  }
  void GetDescription(std::string& text) override { text = "Script: " + name_; }
  void AddTask(TBaseTransportTask* task) override {
    TBaseTransport::AddTask(task);
    task->RetriesLeft = 0;
    task->TaskType = ttData;
    QueueTask(task);
  }
  void SetProps(const TVariant& props) override { name_ = props[1].ToString(); }
  bool Connect(TEvent*) override { return true; }
  void Disconnect() override {}
  bool CompareProps(const TVariant& props) override { return props[1].ToString() == name_; }
  TBaseTransportTask* CreateTask() override {
    auto* task = new TBaseTransportTask();
    if (TServerFactory* f = ServerFactory()) f->AddToGarbage(task);
    return task;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  Device device_;                   // lock_
  bool gateOpen_ = true;            // lock_
  std::vector<TSentFrame> frames_;  // lock_
  std::string name_;                // set before the worker gets tasks
};

}  // namespace kavrin::testing
