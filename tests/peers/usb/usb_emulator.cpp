/*
 * Emulates USB devices inside a umockdev testbed. Plug writes a sysfs record, with descriptors
 * built from the DeviceSpec, and attaches an Impl as the ioctl handler of the device's /dev node.
 * Impl::Ioctl answers libusb's usbdevfs requests on umockdev's worker thread, all under Impl::M. A
 * bulk write is recorded and passed to Spec.Answer, and the answer waits in Answers until
 * MatchReads gives it to a pending bulk read, which Reap then hands back. Unplug ends open
 * transfers, waits until they are reaped, then removes the node; GaugeAnswer supplies Answer from
 * the gauge simulator.
 */
#include "tests/peers/usb/usb_emulator.h"

#include <errno.h>
#include <fmt/format.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "tools/kavrin-gauge-sim/model/gauge_sim.h"

namespace kavrin::usbtest {

namespace {

// Two lower-case hex digits per byte, the form the record's "H: descriptors=" line takes.
std::string Hex(const Bytes& b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// Little-endian, as USB descriptors store 16-bit fields: 0x0200 appends 00 02.
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// Device descriptor and the one configuration, as the kernel's sysfs "descriptors" file holds them.
Bytes Descriptors(const DeviceSpec& spec) {
  // Device descriptor by the USB standard: length 18, type 1, then bcdUSB 2.00.
  Bytes d{18, 1};
  Put16(d, 0x0200);
  // Class, subclass and protocol 0 (left to the interface), and 64 bytes for endpoint 0.
  d.insert(d.end(), {0, 0, 0, 64});
  Put16(d, spec.Vid);
  Put16(d, spec.Pid);
  // bcdDevice 1.00, the same "100" the record's PRODUCT line carries.
  Put16(d, 0x0100);
  // No string descriptors (indices 0) and a single configuration.
  d.insert(d.end(), {0, 0, 0, 1});
  const uint8_t endpoints = static_cast<uint8_t>((spec.BulkIn ? 1 : 0) + (spec.BulkOut ? 1 : 0));
  Bytes c{9, 2};
  // wTotalLength covers configuration, interface and endpoint descriptors: both endpoints give
  // 9+9+14 = 32, one gives 25.
  Put16(c, static_cast<uint16_t>(9 + 9 + 7 * endpoints));
  // One interface, configuration value 1 (the only one SETCONFIGURATION accepts), attributes 0x80,
  // and bMaxPower 50 in 2 mA units.
  c.insert(c.end(), {1, 1, 0, 0x80, 50});
  // Interface 0, alternate setting 0, with vendor-specific class 0xFF.
  c.insert(c.end(), {9, 4, 0, 0, endpoints, 0xFF, 0, 0, 0});
  if (spec.BulkOut) {
    // Bulk OUT endpoint 0x01 (attributes 2) with 512-byte packets; OUT is listed before IN.
    c.insert(c.end(), {7, 5, 0x01, 2});
    Put16(c, 512);
    c.push_back(0);
  }
  if (spec.BulkIn) {
    c.insert(c.end(), {7, 5, 0x81, 2});
    Put16(c, 512);
    c.push_back(0);
  }
  d.insert(d.end(), c.begin(), c.end());
  return d;
}

}  // namespace

// The state of one emulated device. Requests arrive on umockdev's worker thread; the test's thread
// reads the record and unplugs, so everything here is under M.
struct EmulatedDevice::Impl {
  // One submitted URB, kept in Flying until it is reaped or the Impl is destroyed.
  struct Urb {
    UMockdevIoctlData* Data = nullptr;  // our reference to the client's URB
    bool In = false;
    // 0 or a negative errno, copied into urb->status when the URB is reaped.
    int Status = 0;
    Bytes Payload;  // IN: the bytes to hand back
    // Ready to be reaped; a read stays false until it gets an answer, a discard or an unplug.
    bool Done = false;
  };

  DeviceSpec Spec;
  // Its "handle-ioctl" signal calls OnIoctl; the reference is dropped in the destructor.
  UMockdevIoctlBase* Handler = nullptr;
  std::mutex M;
  std::condition_variable Changed;
  std::deque<Urb> Flying;       // submitted, in order
  std::deque<Bytes> Answers;    // answers waiting for a bulk read (nullopt answers queue nothing)
  std::vector<Bytes> Requests;  // every bulk write
  // Set by Unplug or by the testbed's destructor; from then on every request fails with ENODEV.
  bool Gone = false;
  // Claims minus releases, never below zero.
  int Claimed = 0;
  // Every IN URB ever submitted, discarded ones included.
  int Reads = 0;

  // URBs that were never reaped still hold the reference taken at submission.
  ~Impl() {
    for (Urb& u : Flying) g_object_unref(u.Data);
    if (Handler) g_object_unref(Handler);
  }

  // Pending reads take waiting answers, oldest first. M held.
  void MatchReads() {
    // Oldest URB first: with two pending reads and one answer, the earlier read completes and the
    // later one waits.
    for (Urb& u : Flying) {
      if (!u.In || u.Done || Answers.empty()) continue;
      u.Payload = std::move(Answers.front());
      Answers.pop_front();
      u.Done = true;
    }
  }

  // Static trampoline for the signal; self is the Impl pointer given to g_signal_connect.
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<Impl*>(self)->Ioctl(client);
  }

  // Returns TRUE on every path, so umockdev treats each request as handled here; M stays locked
  // through Submit and Reap too.
  gboolean Ioctl(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::unique_lock<std::mutex> g(M);
    if (Gone) {
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return TRUE;
    }
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        // The argument points at a 32-bit word in the client; resolve maps it, and the capability
        // bits are written into it.
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
        const guint32 caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                             USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
        std::memcpy(d->data, &caps, sizeof caps);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(d);
        return TRUE;
      }
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_DISCONNECT_CLAIM:  // no kernel driver to detach: a plain claim
        ++Claimed;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_RELEASEINTERFACE:
        if (Claimed > 0) --Claimed;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      // Only configuration 1 exists; any other value fails with EINVAL.
      case USBDEVFS_SETCONFIGURATION: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), nullptr);
        int value = 0;
        std::memcpy(&value, d->data, sizeof value);
        g_object_unref(d);
        if (value == 1)
          umockdev_ioctl_client_complete(client, 0, 0);
        else
          umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
      }
      // Accepted and otherwise ignored.
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESET:
      case USBDEVFS_RESETEP:
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_GETDRIVER:
      case USBDEVFS_IOCTL:
        umockdev_ioctl_client_complete(client, -1, ENODATA);  // no kernel driver bound
        return TRUE;
      case USBDEVFS_SUBMITURB:
        return Submit(client, arg);
      case USBDEVFS_DISCARDURB: {
        // The argument is the URB pointer itself, so it matches client_addr of the data resolved
        // at submission; the first matching URB not yet done ends with -ENOENT but must still be
        // reaped.
        const gulong address = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
        for (Urb& u : Flying) {
          if (u.Data->client_addr != address || u.Done) continue;
          u.Done = true;
          u.Status = -ENOENT;
          u.Payload.clear();
          umockdev_ioctl_client_complete(client, 0, 0);
          return TRUE;
        }
        // An unknown or already finished URB cannot be discarded.
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
      }
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY:
        return Reap(client, arg);
      default:
        // Unhandled requests are reported on stderr and fail with ENOTTY.
        std::fprintf(stderr, "usb emulator: request 0x%lx not emulated\n", request);
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
  }

  gboolean Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // Copies the client's usbdevfs_urb; bit 0x80 of its endpoint marks the IN direction.
    UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    const bool in = (urb->endpoint & 0x80) != 0;
    // Only bulk URBs on 0x81 or 0x01, and only for endpoints the spec enables; anything else fails
    // at once and is never queued.
    const bool known =
        urb->type == USBDEVFS_URB_TYPE_BULK &&
        ((in && urb->endpoint == 0x81 && Spec.BulkIn) || (!in && urb->endpoint == 0x01 && Spec.BulkOut));
    if (!known) {
      g_object_unref(urbData);
      umockdev_ioctl_client_complete(client, -1, ENOENT);
      return TRUE;
    }
    // The data buffer the URB points at, buffer_length bytes, resolved from within the URB's data.
    UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(urbData, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                                            static_cast<gsize>(urb->buffer_length), nullptr);
    Urb u;
    u.Data = urbData;  // the reference resolve gave us
    u.In = in;
    if (in) ++Reads;
    // A stalled write completes at once with -EPIPE, is not recorded and asks for no answer.
    if (!in && Spec.StallOut) {
      u.Done = true;
      u.Status = -EPIPE;
    } else if (!in) {
      Bytes request(buffer->data, buffer->data + urb->buffer_length);
      Requests.push_back(request);
      u.Done = true;
      u.Payload.clear();
      if (Spec.Answer) {
        std::optional<Bytes> answer = Spec.Answer(request);
        if (answer) Answers.push_back(std::move(*answer));
      }
    }
    g_object_unref(buffer);
    Flying.push_back(std::move(u));
    // Both orders work: an answer to this write completes an earlier pending read, and a new read
    // takes an answer already queued.
    MatchReads();
    // Submission itself succeeds; the outcome reaches the client only by reaping.
    umockdev_ioctl_client_complete(client, 0, 0);
    // Wakes WaitReadPending and Unplug, which wait on Changed.
    Changed.notify_all();
    return TRUE;
  }

  // Hands back the first finished URB in submission order, even with an earlier one still pending.
  // Both reap requests answer EAGAIN when nothing is finished; neither waits.
  gboolean Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    for (auto it = Flying.begin(); it != Flying.end(); ++it) {
      if (!it->Done) continue;
      Urb u = std::move(*it);
      Flying.erase(it);
      auto* urb = reinterpret_cast<usbdevfs_urb*>(u.Data->data);
      urb->status = u.Status;
      if (u.In) {
        // At most buffer_length bytes: a 9-byte answer into a 64-byte buffer gives actual_length
        // 9, a 600-byte answer into 512 gives 512 and drops the rest.
        const int n = std::min<int>(static_cast<int>(u.Payload.size()), urb->buffer_length);
        if (n > 0) std::memcpy(urb->buffer, u.Payload.data(), static_cast<size_t>(n));
        urb->actual_length = u.Status == 0 ? n : 0;
      } else {
        // A successful write reports its whole buffer as sent; failed URBs report 0.
        urb->actual_length = u.Status == 0 ? urb->buffer_length : 0;
      }
      // The reply is the URB pointer: set_ptr puts the client's own URB address into the client's
      // pointer slot.
      UMockdevIoctlData* ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
      umockdev_ioctl_data_set_ptr(ptr, 0, u.Data);
      umockdev_ioctl_client_complete(client, 0, 0);
      g_object_unref(ptr);
      // Drops the reference taken at submission.
      g_object_unref(u.Data);
      Changed.notify_all();
      return TRUE;
    }
    umockdev_ioctl_client_complete(client, -1, EAGAIN);
    return TRUE;
  }
};

EmulatedDevice::~EmulatedDevice() = default;

// Returns a copy taken under the lock, so the caller reads it while the worker thread may append.
std::vector<Bytes> EmulatedDevice::Requests() {
  std::lock_guard<std::mutex> g(FImpl->M);
  return FImpl->Requests;
}

// True once any IN URB is neither finished nor reaped; false after 10 s without one.
bool EmulatedDevice::WaitReadPending() {
  std::unique_lock<std::mutex> g(FImpl->M);
  return FImpl->Changed.wait_for(g, std::chrono::seconds(10), [&] {
    for (const auto& u : FImpl->Flying)
      if (u.In && !u.Done) return true;
    return false;
  });
}

int EmulatedDevice::ReadsSubmitted() {
  std::lock_guard<std::mutex> g(FImpl->M);
  return FImpl->Reads;
}

int EmulatedDevice::ClaimedCount() {
  std::lock_guard<std::mutex> g(FImpl->M);
  return FImpl->Claimed;
}

UsbTestbed::UsbTestbed() : FTestbed(umockdev_testbed_new()) {
  if (FTestbed == nullptr) throw std::runtime_error("umockdev testbed could not be created");
}

// Every plugged device is marked Gone before the testbed is released, so requests arriving
// meanwhile get ENODEV; the devices can outlive the testbed through their shared pointers.
UsbTestbed::~UsbTestbed() {
  for (auto& d : FDevices) {
    std::lock_guard<std::mutex> g(d->FImpl->M);
    d->FImpl->Gone = true;
  }
  g_object_unref(FTestbed);
}

bool UsbTestbed::InMockEnvironment() {
  // umockdev_in_mock_environment() probes in a way some containers defeat; the preload is what counts.
  const char* preload = std::getenv("LD_PRELOAD");
  // A plain substring check of the preload list.
  return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

std::shared_ptr<EmulatedDevice> UsbTestbed::Plug(const DeviceSpec& spec) {
  // Device numbers start at FNextDevnum's initial 2 and are never reused, even after Unplug.
  const int devnum = FNextDevnum++;
  // The constructor is private to this friend, so make_shared cannot be used.
  auto device = std::shared_ptr<EmulatedDevice>(new EmulatedDevice());
  device->FImpl = std::make_unique<EmulatedDevice::Impl>();
  device->FImpl->Spec = spec;
  device->FImpl->Handler = umockdev_ioctl_base_new();
  // The Impl pointer is the signal's user data; the Impl lives as long as the device.
  g_signal_connect(device->FImpl->Handler, "handle-ioctl", G_CALLBACK(&EmulatedDevice::Impl::OnIoctl),
                   device->FImpl.get());
  // Devnum 2 gives /dev/bus/usb/001/002.
  const std::string node = fmt::format("/dev/bus/usb/001/{:03d}", devnum);
  // The node is answered before the device appears, so an "add" notice never finds it unanswered.
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(FTestbed, node.c_str(), device->FImpl->Handler, &error)) {
    std::string text = error ? error->message : "?";
    if (error) g_error_free(error);
    throw std::runtime_error("umockdev: cannot attach " + node + ": " + text);
  }
  // Devnum 2 gives /sys/devices/usb1/1-2, the path Unplug later removes.
  device->FSysPath = fmt::format("/sys/devices/usb1/1-{}", devnum);
  // umockdev record lines: P the device path, N the node, E properties, A attributes (the escaped
  // \n ends each value), H the descriptors in hex. PRODUCT holds VID and PID in unpadded
  // lower-case hex, as 1209/4b56/100.
  const std::string record = fmt::format(
      "P: /devices/usb1/1-{0}\n"
      "N: bus/usb/001/{0:03d}\n"
      "E: SUBSYSTEM=usb\n"
      "E: DEVTYPE=usb_device\n"
      "E: DRIVER=usb\n"
      "E: BUSNUM=001\n"
      "E: DEVNUM={0:03d}\n"
      "E: DEVNAME=/dev/bus/usb/001/{0:03d}\n"
      "E: PRODUCT={1:x}/{2:x}/100\n"
      "A: busnum=1\\n\n"
      "A: devnum={0}\\n\n"
      "A: bConfigurationValue=1\\n\n"
      "A: bNumConfigurations=1\\n\n"
      "A: speed=480\\n\n"
      "H: descriptors={3}\n",
      devnum, spec.Vid, spec.Pid, Hex(Descriptors(spec)));
  if (!umockdev_testbed_add_from_string(FTestbed, record.c_str(), &error)) {
    std::string text = error ? error->message : "?";
    if (error) g_error_free(error);
    throw std::runtime_error("umockdev: cannot add the device: " + text);
  }
  // Kept so the testbed's destructor can mark each device Gone.
  FDevices.push_back(device);
  return device;
}

void UsbTestbed::Unplug(const std::shared_ptr<EmulatedDevice>& device) {
  {
    // As the kernel does: transfers in flight end with ESHUTDOWN, later requests fail with ENODEV.
    std::unique_lock<std::mutex> g(device->FImpl->M);
    // Finished URBs keep their own status; only pending ones become -ESHUTDOWN.
    for (auto& u : device->FImpl->Flying) {
      if (u.Done) continue;
      u.Done = true;
      u.Status = -ESHUTDOWN;
      u.Payload.clear();
    }
    device->FImpl->Changed.notify_all();
    // The program reaps them before the node goes: an ioctl that reaches a node while it is being
    // removed is never answered, and the program would hang in it.
    device->FImpl->Changed.wait_for(g, std::chrono::seconds(10), [&] {
      for (const auto& u : device->FImpl->Flying)
        if (u.Done) return false;
      return true;
    });
  }
  // The "remove" uevent is sent before the device leaves the testbed.
  umockdev_testbed_uevent(FTestbed, device->FSysPath.c_str(), "remove");
  umockdev_testbed_remove_device(FTestbed, device->FSysPath.c_str());
  std::lock_guard<std::mutex> g(device->FImpl->M);
  // Marked only after removal; requests in between still reach Ioctl.
  device->FImpl->Gone = true;
}

// The returned function shares one Gauge through its shared pointer, so copies of it keep one
// simulator and one clock.
std::function<std::optional<Bytes>(const Bytes&)> GaugeAnswer(uint8_t address) {
  struct Gauge {
    gaugesim::GaugeModel Model;
    gaugesim::GaugeSimulator Sim;
    // Simulated time given to the simulator; each request advances it by 1.5, e.g. receive at
    // 1001, poll at 1001.5, the next receive at 1002.5.
    double Mono = 1000;
    // Answers are computed on umockdev's worker thread, and the lock serializes calls made through
    // any copy.
    std::mutex M;
    explicit Gauge(uint8_t address)
        : Model(
              [&] {
                gaugesim::ModelConfig c;
                c.Address = address;
                // A fixed seed for the model.
                c.Seed = 7;
                return c;
              }(),
              1000.0),
          Sim(Model, gaugesim::SimOptions{}) {}
  };
  auto gauge = std::make_shared<Gauge>(address);
  return [gauge](const Bytes& request) -> std::optional<Bytes> {
    std::lock_guard<std::mutex> g(gauge->M);
    // One bulk write is one whole frame: the silence after it ends the frame.
    gauge->Mono += 1;
    gauge->Sim.Receive(gauge->Mono, request.data(), request.size());
    // Polling half a unit after the frame arrived gives the simulator the pause it needs to
    // produce its reply.
    gauge->Sim.Poll(gauge->Mono + 0.5);
    gauge->Mono += 0.5;
    Bytes answer;
    // Every frame in the outbox is joined into one answer, so a single bulk read returns them all.
    while (!gauge->Sim.Outbox().empty()) {
      const auto& out = gauge->Sim.Outbox().front().Bytes;
      answer.insert(answer.end(), out.begin(), out.end());
      gauge->Sim.Outbox().pop_front();
    }
    // No reply queues nothing, so the next bulk read stays pending.
    if (answer.empty()) return std::nullopt;
    return answer;
  };
}

}  // namespace kavrin::usbtest
