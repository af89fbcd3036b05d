// A counting stand-in for KavrinSrv: AnyTransport and AnyMaster under their real CLSIDs on a private
// socket, recording every call the client components make and firing the events a test asks for.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/automation/automation_server.h"
#include "platform/automation/type_library.h"
#include "proto/kavrinsrv.pb.h"
#include "tests/support/temp_folder.h"

namespace kavrin::test {

constexpr int32_t kFakeLinkId = 4242;

struct TFakeRecord {
  std::mutex m;
  std::condition_variable cv;
  std::vector<TVariant> transportProps;  // every AnyTransport.SetProps
  std::vector<bool> connectedPuts;
  std::vector<TVariant> masterProps;  // every AnyMaster.SetProps
  std::vector<int32_t> transportIds;  // every SetTransportID
  std::vector<TVariant> tasks;        // every AddTask and AddInplaceTask
  std::vector<int32_t> freed;         // FreeTask QIDs; -1 for FreeAllTasks
  std::vector<uint32_t> registered, unregistered;
  int transportsAlive = 0, mastersAlive = 0;
  bool failConnect = false;                                         // the link cannot be opened: (3, 0, -1)
  TVariant inplaceResult;                                           // what AddInplaceTask answers
  bool blockInplace = false;                                        // AddInplaceTask waits until released
  bool inplaceWaiting = false;                                      // a blocked AddInplaceTask is waiting
  std::vector<automation::TAutomationObject*> transports, masters;  // alive objects
};

// What both fake classes share: their place in the record while they live, and the IClientsController
// calls, recorded as they come.
class TFakeObject : public automation::TAutomationObject {
 protected:
  using TAliveList = std::vector<automation::TAutomationObject*> TFakeRecord::*;
  TFakeObject(TFakeRecord& r, int TFakeRecord::*alive, TAliveList list) : r_(r), alive_(alive), list_(list) {
    std::lock_guard<std::mutex> g(r_.m);
    ++(r_.*alive_);
    (r_.*list_).push_back(this);
  }
  ~TFakeObject() override {
    std::lock_guard<std::mutex> g(r_.m);
    --(r_.*alive_);
    std::erase(r_.*list_, this);
    r_.cv.notify_all();
  }
  // True when the call was one of IClientsController's; the caller holds the record's lock.
  bool ClientsControllerCall(const std::string& iid, int32_t dispid, const std::vector<TVariant>& args) {
    if (iid != automation::kIidIClientsController) return false;
    (dispid == 1 ? r_.registered : r_.unregistered).push_back(args.at(0).ToUInt32());
    return true;
  }

  TFakeRecord& r_;

 private:
  int TFakeRecord::*alive_;
  TAliveList list_;
};

class TFakeTransport : public TFakeObject {
 public:
  explicit TFakeTransport(TFakeRecord& r)
      : TFakeObject(r, &TFakeRecord::transportsAlive, &TFakeRecord::transports) {}
  std::string ProgID() const override { return automation::kProgIdAnyTransport; }
  std::vector<std::string> Interfaces() const override {
    return {automation::kIidIAnyTransport, automation::kIidIClientsController};
  }
  // The link is lost: state 0 with the lost link's ID still named, as the server reports it.
  void LoseLink() { FireEvent(1, {TVariant(int32_t{1}), TVariant(int32_t{0}), TVariant(id_.load())}); }

  void Invoke(const std::string& iid, int32_t dispid, automation::TInvokeKind kind,
              std::vector<TVariant>& args, TVariant& result) override {
    std::unique_lock<std::mutex> g(r_.m);
    if (ClientsControllerCall(iid, dispid, args)) return;
    switch (dispid) {
      case 1:
        r_.transportProps.push_back(CopyToVariantArray(args.at(0)));
        return;
      case 2:
        if (kind == automation::TInvokeKind::PropertyGet) {
          result = TVariant(id_.load() != -1);
          return;
        }
        r_.connectedPuts.push_back(args.at(0).ToBool());
        if (args.at(0).ToBool()) {
          const bool fail = r_.failConnect;
          g.unlock();
          if (id_ != -1) return;
          if (!fail) id_ = kFakeLinkId;
          FireEvent(1, {TVariant(int32_t{3}), TVariant(int32_t{fail ? 0 : 1}), TVariant(id_.load())});
        } else {
          g.unlock();
          if (id_ == -1) return;
          id_ = -1;
          FireEvent(1, {TVariant(int32_t{2}), TVariant(int32_t{0}), TVariant(int32_t{-1})});
        }
        return;
      case 3:
        result = TVariant(id_.load());
        if (!args.empty()) args[0] = result;
        return;
      default:
        return;
    }
  }

 private:
  std::atomic<int32_t> id_{-1};
};

class TFakeMaster : public TFakeObject {
 public:
  explicit TFakeMaster(TFakeRecord& r) : TFakeObject(r, &TFakeRecord::mastersAlive, &TFakeRecord::masters) {}
  std::string ProgID() const override { return automation::kProgIdAnyMaster; }
  std::vector<std::string> Interfaces() const override {
    return {automation::kIidIAnyMaster, automation::kIidIClientsController};
  }
  void Exchange(const TVariant& result) { FireEvent(1, {result}); }

  void Invoke(const std::string& iid, int32_t dispid, automation::TInvokeKind, std::vector<TVariant>& args,
              TVariant&) override {
    std::unique_lock<std::mutex> g(r_.m);
    if (ClientsControllerCall(iid, dispid, args)) return;
    switch (dispid) {
      case 1:
        r_.tasks.push_back(CopyToVariantArray(args.at(0)));
        return;
      case 2:
        r_.masterProps.push_back(CopyToVariantArray(args.at(0)));
        return;
      case 3:
        r_.transportIds.push_back(args.at(0).ToInt32());
        return;
      case 4:
        r_.freed.push_back(args.at(0).ToInt32());
        return;
      case 5:
        r_.freed.push_back(-1);
        return;
      case 6:
        r_.tasks.push_back(CopyToVariantArray(args.at(0)));
        if (r_.blockInplace) {
          r_.inplaceWaiting = true;
          r_.cv.notify_all();
          r_.cv.wait(g, [&] { return !r_.blockInplace; });
        }
        args.resize(3);
        args[1] = r_.inplaceResult;
        return;
      default:
        return;
    }
  }
};

// The fake server on a private socket named by KAVRIN_ENDPOINT, so that components find it as "the
// running server".
class TFakeServer {
 public:
  TFakeServer() {
    endpoint_ = "unix:" + dir_ + "/run/kavrinsrv.sock";
    setenv("KAVRIN_ENDPOINT", endpoint_.c_str(), 1);
  }
  ~TFakeServer() { Stop(); }
  // Also a remote endpoint (TLS, client token) on a free port of localhost; false when openssl fails.
  bool StartWithRemote(const std::string& token) {
    const std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost -keyout " +
        dir_ + "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    automation::TRemoteEndpointOptions remote;
    remote.Enabled = true;
    remote.Address = "127.0.0.1:0";
    remote.CertFile = dir_ + "/cert.pem";
    remote.KeyFile = dir_ + "/key.pem";
    remote.Token = token;
    Stop();
    Start(remote);
    return true;
  }
  int RemotePort() const { return server_ ? server_->RemotePort() : 0; }
  const std::string& Dir() const { return dir_; }

  void Start(const automation::TRemoteEndpointOptions& remote = {}) {
    server_ = std::make_unique<automation::TAutomationServer>();
    server_->RegisterClass({automation::kClsidAnyTransport, automation::kProgIdAnyTransport,
                            [this] { return std::make_shared<TFakeTransport>(record); }});
    server_->RegisterClass({automation::kClsidAnyMaster, automation::kProgIdAnyMaster,
                            [this] { return std::make_shared<TFakeMaster>(record); }});
    automation::TServerOptions options;
    options.LocalEndpoint = endpoint_;
    options.Remote = remote;
    server_->Start(options);
  }
  void Stop() { server_.reset(); }
  bool Running() const { return server_ != nullptr; }

  template <typename T>
  T* First(std::vector<automation::TAutomationObject*>& list) {
    std::lock_guard<std::mutex> g(record.m);
    return list.empty() ? nullptr : static_cast<T*>(list.front());
  }
  TFakeTransport* Transport() { return First<TFakeTransport>(record.transports); }
  TFakeMaster* Master() { return First<TFakeMaster>(record.masters); }

  TFakeRecord record;

 private:
  // In the system's temporary folder: the socket path below it must stay short.
  TTempFolder folder_{"kavrin-client", TTempFolder::InSystemTemp};
  std::string dir_ = folder_.Str(), endpoint_;
  std::unique_ptr<automation::TAutomationServer> server_;
};

}  // namespace kavrin::test
