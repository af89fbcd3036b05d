/*
 * Accepts Modbus TCP clients on one epoll thread, splits each connection's bytes into MBAP frames,
 * and sends each frame to the link and device address configured for its unit identifier. Each
 * connection keeps a queue per unit and submits only the front request, so a unit's requests reach
 * its device one at a time and their answers keep their order. Link results arrive on other
 * threads in the shared done box, which wakes the loop through an eventfd; TakeAnswers then
 * replies and submits the next request. Drop only marks a connection, and Reap closes it later in
 * the loop pass. A copy of each connection's counters is kept under FInfoLock for readers on other
 * threads.
 */
#include "server/modbus_tcp/modbus_tcp_frontend.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/log/log_keeper.h"
#include "server/modbus_tcp/mbap.h"

namespace kavrin::mbtcp {
namespace {

using Clock = std::chrono::steady_clock;

// epoll data tags for the listening socket and the wake eventfd; each connection's tag is its
// number.
constexpr uint64_t kListenTag = 0;
constexpr uint64_t kWakeTag = UINT64_MAX;
// A client that does not take its answers: its connection goes once this much waits to be sent.
constexpr size_t kMaxOutput = 256 * 1024;
// The epoll_wait timeout, so timers are checked at least this often even when no events arrive.
constexpr int kTickMs = 250;

void Log(const std::string& text) {
  LogMessage("Modbus TCP: " + text);
}

// An IPv6 host is put in brackets so the port stays separate; any other address family gives "?".
std::string AddressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return fmt::format("{}:{}", host, port);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return fmt::format("[{}]:{}", host, port);
  }
  return "?";
}

// "host:port", "[v6]:port", ":port" or "*:port" (every address).
bool SplitAddress(const std::string& text, std::string& host, std::string& port) {
  // The split is at the last colon, so the colons of an IPv6 address stay in the host. For
  // example, "[::1]:502" gives host "::1" and port "502", and both "*:502" and ":502" give an
  // empty host. Text with no colon, or with nothing after the last colon, fails.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "*") host.clear();
  return true;
}

// Half-open connections (a client whose machine vanished) are found by the kernel within about a minute.
void KeepAlive(int fd) {
  const int on = 1, idle = 30, interval = 10, count = 3;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  // With Nagle's algorithm turned off, small answers go out at once instead of waiting to be
  // combined.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

// FRoute gives each unit identifier its index in Units, or -1 when the unit has no route. A unit
// that is listed twice routes to its last entry.
TModbusTcpFrontend::TModbusTcpFrontend(TFrontendSettings settings, ILinkRequests& links)
    : FSettings(std::move(settings)), FLinks(links) {
  for (int& r : FRoute) r = -1;
  for (size_t i = 0; i < FSettings.Units.size(); ++i) FRoute[FSettings.Units[i].Unit] = static_cast<int>(i);
}

TModbusTcpFrontend::~TModbusTcpFrontend() {
  Stop();
}

// Tries each address from getaddrinfo in turn and keeps the first one that can be bound and
// listened on; error holds the last failure. The epoll set, the eventfd and the thread are created
// only after the socket is listening.
bool TModbusTcpFrontend::Start(std::string& error) {
  std::string host, port;
  if (!SplitAddress(FSettings.Address, host, port)) {
    error = fmt::format("address '{}' is not host:port", FSettings.Address);
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  // With an empty host and AI_PASSIVE, getaddrinfo returns the wildcard address.
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    error = fmt::format("address '{}': {}", FSettings.Address, gai_strerror(rc));
    return false;
  }
  error.clear();
  for (addrinfo* a = found; a != nullptr && FListenFd < 0; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 64) == 0) {
      FListenFd = fd;
    } else {
      error = fmt::format("{}: {}", FSettings.Address, std::strerror(errno));
      close(fd);
    }
  }
  freeaddrinfo(found);
  if (FListenFd < 0) {
    if (error.empty()) error = fmt::format("{}: no usable address", FSettings.Address);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // Reads back the address the socket actually has, which includes the port the kernel chose when
  // port 0 was given.
  getsockname(FListenFd, reinterpret_cast<sockaddr*>(&bound), &len);
  FBound = AddressText(reinterpret_cast<sockaddr*>(&bound));

  FEpollFd = epoll_create1(EPOLL_CLOEXEC);
  FDone->WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenTag;
  epoll_ctl(FEpollFd, EPOLL_CTL_ADD, FListenFd, &ev);
  ev.data.u64 = kWakeTag;
  epoll_ctl(FEpollFd, EPOLL_CTL_ADD, FDone->WakeFd, &ev);
  Log(fmt::format("приём соединений на {}", FBound));
  for (const TUnitRoute& u : FSettings.Units) Log(fmt::format("адрес {}: {}", u.Unit, u.Text));
  FThread = std::thread([this] { Run(); });
  return true;
}

// Open is cleared under the box lock, so callbacks that arrive later drop their answers and leave
// the eventfd alone. The write then wakes the loop. Stop returns at once if the thread never
// started or has already been joined.
void TModbusTcpFrontend::Stop() {
  if (!FThread.joinable()) return;
  {
    std::lock_guard<std::mutex> g(FDone->Lock);
    FDone->Open = false;
    const uint64_t one = 1;
    if (write(FDone->WakeFd, &one, sizeof one) < 0) {
    }
  }
  FThread.join();
  std::lock_guard<std::mutex> g(FDone->Lock);
  close(FDone->WakeFd);
  FDone->WakeFd = -1;
  FDone->Items.clear();
}

std::string TModbusTcpFrontend::BoundAddress() const {
  return FBound;
}

std::vector<TConnectionInfo> TModbusTcpFrontend::Connections() {
  std::lock_guard<std::mutex> g(FInfoLock);
  std::vector<TConnectionInfo> out;
  out.reserve(FInfo.size());
  for (const auto& [n, info] : FInfo) out.push_back(info);
  return out;
}

// The loop thread owns every TConnection, so its counters are copied here under FInfoLock for
// Connections to read from other threads.
void TModbusTcpFrontend::PublishInfo(const TConnection& c) {
  std::lock_guard<std::mutex> g(FInfoLock);
  TConnectionInfo& info = FInfo[c.Number];
  info.Number = c.Number;
  info.Peer = c.Peer;
  info.Requests = c.Requests;
  info.Pending = c.Pending;
}

// Each pass handles the ready events, reaps dropped connections, checks for stop, delivers
// answers, checks timers and reaps again. On stop, every connection is dropped and reaped, and the
// listening and epoll sockets are closed; the eventfd is closed by Stop.
void TModbusTcpFrontend::Run() {
  pthread_setname_np(pthread_self(), "KavrinMbTcp");
  epoll_event events[64];
  while (true) {
    const int n = epoll_wait(FEpollFd, events, 64, kTickMs);
    if (n < 0 && errno != EINTR) {
      Log(fmt::format("epoll_wait: {}", std::strerror(errno)));
      break;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kListenTag) {
        Accept();
        continue;
      }
      if (tag == kWakeTag) {
        uint64_t count = 0;
        // Reading resets the eventfd counter, so level-triggered epoll stops reporting it; the
        // answers themselves are taken later in the same pass.
        if (read(FDone->WakeFd, &count, sizeof count) < 0) {
        }
        continue;
      }
      auto it = FConnections.find(tag);
      if (it == FConnections.end()) continue;
      TConnection& c = *it->second;
      // A hangup or error goes to ReadFrom, where recv reports it and the connection is dropped.
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ReadFrom(c);
      if ((events[i].events & EPOLLOUT) && !c.Closing) Flush(c);
    }
    Reap();
    {
      std::lock_guard<std::mutex> g(FDone->Lock);
      FStopping = !FDone->Open;
    }
    if (FStopping) break;
    TakeAnswers();
    CheckTimers();
    Reap();
  }
  for (auto& [number, c] : FConnections) Drop(*c, "сервер останавливается");
  Reap();
  close(FListenFd);
  FListenFd = -1;
  close(FEpollFd);
  FEpollFd = -1;
}

// Accepts until the non-blocking socket has no connections left. A client over MaxConnections is
// accepted and then closed at once, so it sees a close instead of waiting.
void TModbusTcpFrontend::Accept() {
  while (true) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(FListenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
        Log(fmt::format("accept: {}", std::strerror(errno)));
      return;
    }
    const std::string name = AddressText(reinterpret_cast<sockaddr*>(&peer));
    if (static_cast<int>(FConnections.size()) >= FSettings.MaxConnections) {
      Log(fmt::format("соединение {} отклонено: открыто соединений {} из {} (MaxConnections)", name,
                      FConnections.size(), FSettings.MaxConnections));
      close(fd);
      continue;
    }
    KeepAlive(fd);
    auto c = std::make_unique<TConnection>();
    c->Number = FNextNumber++;
    c->Fd = fd;
    c->Peer = name;
    c->LastActivity = Clock::now();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = c->Number;
    epoll_ctl(FEpollFd, EPOLL_CTL_ADD, fd, &ev);
    Log(fmt::format("соединение {} [{}] открыто", name, c->Number));
    PublishInfo(*c);
    FConnections.emplace(c->Number, std::move(c));
  }
}

// Reads until the socket would block, the connection is paused or it is closing. While paused,
// unread bytes stay in the kernel buffer, which slows the client.
void TModbusTcpFrontend::ReadFrom(TConnection& c) {
  uint8_t buf[4096];
  while (!c.ReadPaused && !c.Closing) {
    const ssize_t got = recv(c.Fd, buf, sizeof buf, 0);
    if (got > 0) {
      c.In.insert(c.In.end(), buf, buf + got);
      c.LastActivity = Clock::now();
      ParseFrames(c);
      continue;
    }
    if (got == 0) {
      Drop(c, "клиент закрыл соединение");
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    Drop(c, fmt::format("ошибка приёма: {}", std::strerror(errno)));
    return;
  }
}

// Frames are decoded from a moving offset, and all consumed bytes are erased together at the end.
// Decoding stops once Pending reaches MaxPendingPerConnection, leaving later frames in In and
// pausing reads. An incomplete frame starts the frame timer only when the buffer first becomes
// partial. Bytes held back by the pause do not count as partial.
void TModbusTcpFrontend::ParseFrames(TConnection& c) {
  size_t start = 0;
  while (c.Pending < FSettings.MaxPendingPerConnection && !c.Closing) {
    TMbapFrame f;
    const TMbapStatus st = DecodeMbap(c.In.data() + start, c.In.size() - start, f);
    if (st == TMbapStatus::NeedMore) break;
    if (st == TMbapStatus::BadProtocol) {
      // DecodeMbap reports these statuses only after the header is complete, so these bytes exist.
      const uint16_t protocol = static_cast<uint16_t>(c.In[start + 2] << 8 | c.In[start + 3]);
      Drop(c, fmt::format("идентификатор протокола {} вместо 0", protocol));
      return;
    }
    if (st == TMbapStatus::BadLength) {
      const uint16_t length = static_cast<uint16_t>(c.In[start + 4] << 8 | c.In[start + 5]);
      Drop(c, fmt::format("поле длины {} вне {}..{}", length, kMinMbapLength, kMaxMbapLength));
      return;
    }
    ++c.Requests;
    Queue(c, f.Transaction, f.Unit, std::vector<uint8_t>(f.Pdu, f.Pdu + f.PduSize));
    start += f.FrameSize;
  }
  c.In.erase(c.In.begin(), c.In.begin() + static_cast<std::ptrdiff_t>(start));
  const bool partial = !c.In.empty() && c.Pending < FSettings.MaxPendingPerConnection;
  if (partial && !c.Partial) c.PartialSince = Clock::now();
  c.Partial = partial;
  const bool pause = c.Pending >= FSettings.MaxPendingPerConnection;
  if (pause != c.ReadPaused) {
    c.ReadPaused = pause;
    UpdateEvents(c);
  }
  PublishInfo(c);
}

void TModbusTcpFrontend::Queue(TConnection& c, uint16_t transaction, uint8_t unit, std::vector<uint8_t> pdu) {
  if (FRoute[unit] < 0) {
    // The length check ensures every PDU has at least a function byte. An unrouted request is
    // answered 0x0A at once and never counts as pending.
    Reply(c, transaction, unit, ExceptionPdu(pdu[0], kExGatewayPathUnavailable));
    return;
  }
  auto& q = c.Queues[unit];
  q.push_back(TPending{transaction, std::move(pdu)});
  ++c.Pending;
  // Only a request that becomes the front of an empty queue is submitted here; later ones are
  // submitted by TakeAnswers.
  if (q.size() == 1) SubmitFront(c, unit);
}

// The callback holds only a weak pointer to the done box, so a result that arrives after the
// frontend is gone is dropped. The answer PDU is built on the caller's thread from a copy of the
// request. The connection number, unit and transaction let TakeAnswers find where it belongs.
void TModbusTcpFrontend::SubmitFront(TConnection& c, uint8_t unit) {
  const TUnitRoute& route = FSettings.Units[static_cast<size_t>(FRoute[unit])];
  const TPending& p = c.Queues[unit].front();
  std::weak_ptr<TDoneBox> box = FDone;
  const uint64_t number = c.Number;
  const uint16_t transaction = p.Transaction;
  std::vector<uint8_t> request = p.Pdu;
  FLinks.Submit(route.Link, route.DevAddr, p.Pdu,
                [box, number, unit, transaction, request = std::move(request)](TLinkResult result) {
                  auto b = box.lock();
                  if (!b) return;
                  std::lock_guard<std::mutex> g(b->Lock);
                  if (!b->Open) return;
                  b->Items.push_back(TDone{number, unit, transaction, AnswerPdu(request, result)});
                  const uint64_t one = 1;
                  if (write(b->WakeFd, &one, sizeof one) < 0) {
                  }
                });
}

// Items are swapped out under the lock and handled without it. An answer is used only when its
// connection is still open and its transaction is still at the front of that unit's queue; any
// other answer is dropped.
void TModbusTcpFrontend::TakeAnswers() {
  std::vector<TDone> items;
  {
    std::lock_guard<std::mutex> g(FDone->Lock);
    items.swap(FDone->Items);
  }
  for (TDone& d : items) {
    auto it = FConnections.find(d.Connection);
    if (it == FConnections.end() || it->second->Closing) continue;  // the answer has nobody to go to
    TConnection& c = *it->second;
    auto q = c.Queues.find(d.Unit);
    if (q == c.Queues.end() || q->second.empty() || q->second.front().Transaction != d.Transaction) continue;
    q->second.pop_front();
    --c.Pending;
    Reply(c, d.Transaction, d.Unit, d.Pdu);
    // Reply's Flush may have dropped the connection.
    if (c.Closing) continue;
    if (!q->second.empty()) SubmitFront(c, d.Unit);
    // Once below the limit, frames already in In are parsed, and ParseFrames turns EPOLLIN back
    // on.
    if (c.ReadPaused && c.Pending < FSettings.MaxPendingPerConnection)
      ParseFrames(c);  // read before the pause
    PublishInfo(c);
  }
}

void TModbusTcpFrontend::Reply(TConnection& c, uint16_t transaction, uint8_t unit,
                               const std::vector<uint8_t>& pdu) {
  EncodeMbap(transaction, unit, pdu.data(), pdu.size(), c.Out);
  c.LastActivity = Clock::now();
  Flush(c);
}

// Sends as much as the socket will take. What remains stays in Out, and EPOLLOUT is requested for
// it. Out is cleared only after everything is sent, so OutSent is an offset into one growing
// buffer. MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
void TModbusTcpFrontend::Flush(TConnection& c) {
  while (c.OutSent < c.Out.size()) {
    const ssize_t sent = send(c.Fd, c.Out.data() + c.OutSent, c.Out.size() - c.OutSent, MSG_NOSIGNAL);
    if (sent > 0) {
      c.OutSent += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    Drop(c, fmt::format("ошибка передачи: {}", std::strerror(errno)));
    return;
  }
  if (c.OutSent == c.Out.size()) {
    c.Out.clear();
    c.OutSent = 0;
  } else if (c.Out.size() - c.OutSent > kMaxOutput) {
    Drop(c, "клиент не забирает ответы");
    return;
  }
  const bool want = !c.Out.empty();
  if (want != c.WantWrite) {
    c.WantWrite = want;
    UpdateEvents(c);
  }
}

void TModbusTcpFrontend::UpdateEvents(TConnection& c) {
  epoll_event ev{};
  // EPOLL_CTL_MOD replaces the whole event set, so it is rebuilt from both flags.
  ev.events = (c.ReadPaused ? 0u : static_cast<uint32_t>(EPOLLIN)) | (c.WantWrite ? EPOLLOUT : 0u);
  ev.data.u64 = c.Number;
  epoll_ctl(FEpollFd, EPOLL_CTL_MOD, c.Fd, &ev);
}

// The frame timeout is checked first. The idle timeout applies only when no request is pending and
// no output waits, and IdleTimeoutMs 0 turns it off. The log shows whole seconds, so 90500 ms
// appears as 90.
void TModbusTcpFrontend::CheckTimers() {
  const auto now = Clock::now();
  for (auto& [number, c] : FConnections) {
    if (c->Partial && now - c->PartialSince > std::chrono::milliseconds(FSettings.FrameTimeoutMs)) {
      Drop(*c, fmt::format("кадр не дочитан за {} мс (получено байт: {})", FSettings.FrameTimeoutMs,
                           c->In.size()));
    } else if (FSettings.IdleTimeoutMs > 0 && c->Pending == 0 && c->Out.empty() &&
               now - c->LastActivity > std::chrono::milliseconds(FSettings.IdleTimeoutMs)) {
      Drop(*c, fmt::format("нет запросов {} с (IdleTimeout)", FSettings.IdleTimeoutMs / 1000));
    }
  }
}

// Marks the connection only, so callers that are looping over FConnections or holding a reference
// stay valid; marking it again does nothing.
void TModbusTcpFrontend::Drop(TConnection& c, const std::string& reason) {
  if (c.Closing) return;
  c.Closing = true;
  c.CloseReason = reason;
  FDropped.push_back(c.Number);
}

void TModbusTcpFrontend::Reap() {
  for (uint64_t number : FDropped) {
    auto it = FConnections.find(number);
    if (it == FConnections.end()) continue;
    TConnection& c = *it->second;
    // The socket is removed from epoll before it is closed, and its entry is then erased from
    // FInfo.
    epoll_ctl(FEpollFd, EPOLL_CTL_DEL, c.Fd, nullptr);
    close(c.Fd);
    Log(fmt::format("соединение {} [{}] закрыто: {}", c.Peer, c.Number, c.CloseReason));
    FConnections.erase(it);
    std::lock_guard<std::mutex> g(FInfoLock);
    FInfo.erase(number);
  }
  FDropped.clear();
}

}  // namespace kavrin::mbtcp
