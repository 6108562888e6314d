/*
 * Wraps an IPv4 TCP client socket with event and error hooks, and adds the component layer above
 * it. Open resolves the host and the named service on detached lookup threads and then connects.
 * When notifications are wanted, a watcher thread polls the handle and posts connect, write, read
 * and close notices to the opening thread's loop. Posted answers carry a lookup token or a
 * generation number, so answers for a closed or reopened handle are dropped. TBCustomSocket maps
 * socket events onto user callbacks and keeps active_ in step with connect and disconnect.
 */
#include "middleware/session/VorskSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ferrolin {
namespace {

// Error code given to the error hook when Open has neither a host nor an address.
constexpr int kNoAddressError = 1110;

void SetLingerOff(int handle) {
  // Two 32-bit words, on and zero seconds: the close resets the connection.
  const linger value{1, 0};
  setsockopt(handle, SOL_SOCKET, SO_LINGER, &value, sizeof(value));
}

// FIONBIO with 1 makes the socket non-blocking and with 0 makes it blocking again.
void SetNonBlocking(int handle, bool on) {
  int flag = on ? 1 : 0;
  ioctl(handle, FIONBIO, &flag);
}

// ASCII case-insensitive equality; strings of different lengths fail before any comparison.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Adds one to the eventfd counter, which makes it readable to poll; Drain reads the counter and
// resets it to zero.
void Signal(int event_fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = write(event_fd, &one, sizeof(one));
}

void Drain(int event_fd) {
  std::uint64_t value;
  [[maybe_unused]] auto n = read(event_fd, &value, sizeof(value));
}

// Maps a notification bit to the error event given to the error hook; any other bit maps to
// eeGeneral.
TErrorEvent ErrorEventFor(int event) {
  switch (event) {
    case FD_READ:
      return eeReceive;
    case FD_WRITE:
      return eeSend;
    case FD_CONNECT:
      return eeConnect;
    case FD_CLOSE:
      return eeDisconnect;
    case FD_ACCEPT:
      return eeAccept;
    default:
      return eeGeneral;
  }
}

// Reads and clears the socket's pending error; if getsockopt itself fails, its errno is returned
// instead.
int PendingError(int handle) {
  int error = 0;
  socklen_t length = sizeof(error);
  if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace

// Formats the errno text, the code and the API name; snprintf cuts the result to 511 characters.
std::string SocketErrorMessage(int code, const std::string& api) {
  char text[512];
  std::snprintf(text, sizeof(text), "Windows socket error: %s (%d), on API '%s'",
                std::strerror(code), code, api.c_str());
  return text;
}

// ---- TBCustomWinSocket ----

TBCustomWinSocket::~TBCustomWinSocket() {
  // The hooks are cleared first, so the seDisconnect raised by CloseLocked during destruction
  // reaches no handler.
  std::lock_guard guard(lock_);
  on_event_ = nullptr;
  on_error_ = nullptr;
  CloseLocked();
}

void TBCustomWinSocket::SetHooks(TSocketEventHook on_event, TSocketErrorHook on_error) {
  std::lock_guard guard(lock_);
  on_event_ = std::move(on_event);
  on_error_ = std::move(on_error);
}

bool TBCustomWinSocket::Connected() const {
  std::lock_guard guard(lock_);
  return connected_;
}

int TBCustomWinSocket::Handle() const {
  std::lock_guard guard(lock_);
  return handle_;
}

// Records the calling thread's MessageLoop as loop_, where lookup answers and watcher notices are
// later posted. A host name takes the asynchronous lookup path; otherwise the literal address is
// used and the port step follows at once.
void TBCustomWinSocket::Open(const std::string& host, const std::string& address,
                             const std::string& service, int port) {
  std::lock_guard guard(lock_);
  // Opening an open socket throws; a handle left by an unfinished attempt is closed first.
  if (connected_) throw ESocketError("Socket already open");
  CloseLocked();  // a half-opened handle from an earlier attempt
  handle_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handle_ < 0) throw ESocketError("Can't create new socket");
  // The generation bump makes notices still queued for an earlier handle fail Notify's check.
  ++generation_;
  loop_ = MessageLoop::Current();
  RaiseEvent(seLookup);
  lookup_service_ = service;
  lookup_port_ = port;
  if (!host.empty()) {
    lookup_host_ = host;
    StartLookup(true);
    return;
  }
  // The error hook receives the code by reference. A hook that sets it to 0 turns the throw into a
  // silent return, and the handle is closed either way.
  if (address.empty()) {
    const int code = RaiseError(eeLookup, kNoAddressError);
    CloseLocked();
    if (code != 0) throw ESocketError("No address specified");
    return;
  }
  // inet_addr returns the address in network byte order, which is the order sin_addr expects.
  peer_address_ = inet_addr(address.c_str());
  ServiceStep();
}

// A named service is looked up asynchronously. Otherwise the numeric port is converted to network
// order, so 8080 becomes htons(8080).
void TBCustomWinSocket::ServiceStep() {
  if (!lookup_service_.empty()) {
    StartLookup(false);
    return;
  }
  peer_port_ = htons(static_cast<std::uint16_t>(lookup_port_));
  ConnectStep();
}

// With no notifications wanted, the socket stays blocking, so connect finishes or throws right
// here and seConnect is raised at once. Otherwise connect returns EINPROGRESS and the watcher
// reports when it completes.
void TBCustomWinSocket::ConnectStep() {
  lookup_state_ = 0;
  const bool blocking = notifications_ == 0;
  SetNonBlocking(handle_, !blocking);
  RaiseEvent(seConnecting);
  if (handle_ < 0) return;  // a handler closed it
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = peer_port_;
  peer.sin_addr.s_addr = peer_address_;
  if (connect(handle_, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0 &&
      errno != EINPROGRESS && errno != EWOULDBLOCK) {
    throw ESocketError(SocketErrorMessage(errno, "connect"));
  }
  if (blocking) {
    connected_ = true;
    RaiseEvent(seConnect);
    return;
  }
  StartWatcher();
}

// Lookups run on a short-lived thread of their own and report to the opening thread's loop; a
// cancelled lookup's answer finds a newer token and is dropped.
void TBCustomWinSocket::StartLookup(bool host_step) {
  // lookup_state_ is 1 for the host step, 2 for the service step and 0 when no lookup is pending.
  // The token increment makes any earlier lookup's answer fail LookupDone's check.
  lookup_state_ = host_step ? 1 : 2;
  const std::uint64_t token = ++lookup_token_;
  // The thread holds only a weak pointer; if the socket is gone when the answer task runs, the
  // answer is dropped.
  std::weak_ptr<TBCustomWinSocket> weak = weak_from_this();
  std::thread([weak, token, host_step, loop = loop_, host = lookup_host_,
               service = lookup_service_] {
    bool ok = false;
    std::uint32_t address = 0;
    int port = 0;
    if (host_step) {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* result = nullptr;
      // Only the first IPv4 result is used.
      if (getaddrinfo(host.c_str(), nullptr, &hints, &result) == 0 && result) {
        address = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
        ok = true;
      }
      if (result) freeaddrinfo(result);
    } else {
      servent entry{};
      servent* found = nullptr;
      char buffer[1024];
      if (getservbyname_r(service.c_str(), "tcp", &entry, buffer, sizeof(buffer), &found) == 0 &&
          found) {
        // servent's s_port is already in network byte order, so LookupDone stores it without
        // htons.
        port = found->s_port;
        ok = true;
      }
    }
    loop->Post([weak, token, ok, address, port] {
      if (auto self = weak.lock()) self->LookupDone(token, ok, address, port);
    });
    loop->Wake();
  }).detach();
}

void TBCustomWinSocket::LookupDone(std::uint64_t token, bool ok, std::uint32_t address, int port) {
  std::lock_guard guard(lock_);
  // The answer is ignored if a newer lookup started, if a close reset the state, or if the handle
  // is gone.
  if (token != lookup_token_ || lookup_state_ == 0 || handle_ < 0) return;
  try {
    if (!ok) {
      const int code = RaiseError(eeLookup, EHOSTUNREACH);
      CloseLocked();
      if (code != 0) throw ESocketError(SocketErrorMessage(code, "ASync Lookup"));
      return;
    }
    // After the host step, ServiceStep may start a second lookup for the service; after the
    // service step the connect begins.
    if (lookup_state_ == 1) {
      peer_address_ = address;
      ServiceStep();
    } else {
      peer_port_ = static_cast<std::uint16_t>(port);
      ConnectStep();
    }
  } catch (const std::exception& e) {
    // Nobody waits on a posted task: the failure is reported, the socket left closed.
    std::fprintf(stderr, "socket: %s\n", e.what());
    CloseLocked();
  }
}

// The watcher stands where the notification window stood: it waits in poll() for the connect to
// finish and then for the peer to go away (and for data while a read notice is wanted), and posts
// each notification to the opening thread's loop.
void TBCustomWinSocket::StartWatcher() {
  // The eventfd wakes the watcher's poll, both to stop it and to re-arm read notices.
  watcher_wake_fd_ = eventfd(0, EFD_CLOEXEC);
  watcher_stop_ = false;
  read_armed_ = true;
  watcher_ = std::thread([this, weak = weak_from_this(), handle = handle_, wake = watcher_wake_fd_,
                          generation = generation_, wanted = notifications_, loop = loop_] {
    // Only events whose bit was set in notifications_ when the watcher started are posted; the
    // watcher still follows the connect and close states either way.
    auto post = [&](int event, int error) {
      if (!(wanted & event)) return;
      loop->Post([weak, generation, event, error] {
        if (auto self = weak.lock()) self->Notify(generation, event, error);
      });
      loop->Wake();
    };
    bool connecting = true;
    for (;;) {
      // While connecting only POLLOUT is watched; after that POLLRDHUP always is, so a peer
      // shutdown is seen even while reads are disarmed.
      pollfd fds[2] = {{handle, POLLRDHUP, 0}, {wake, POLLIN, 0}};
      if (connecting) {
        fds[0].events = POLLOUT;
      } else if (read_armed_) {
        fds[0].events |= POLLIN;
      }
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) {
        Drain(wake);
        if (watcher_stop_) return;
        continue;
      }
      const short got = fds[0].revents;
      // A non-zero SO_ERROR is posted with FD_CONNECT and ends the watcher. On success FD_CONNECT
      // is followed by one FD_WRITE.
      if (connecting) {
        const int error = PendingError(handle);
        post(FD_CONNECT, error);
        if (error != 0) return;
        connecting = false;
        post(FD_WRITE, 0);
      } else if (got & (POLLRDHUP | POLLHUP | POLLERR)) {
        post(FD_CLOSE, (got & POLLERR) ? PendingError(handle) : 0);
        return;
      } else if (got & POLLIN) {
        read_armed_ = false;
        post(FD_READ, 0);
      }
    }
  });
}

// The stop flag is set before the signal. The watcher drains the wakeup, sees the flag and
// returns, while a wake without the flag, a read re-arm, just loops.
void TBCustomWinSocket::StopWatcher() {
  if (!watcher_.joinable()) return;
  watcher_stop_ = true;
  Signal(watcher_wake_fd_);
  watcher_.join();
  close(watcher_wake_fd_);
  watcher_wake_fd_ = -1;
}

// Runs on the opening thread's loop.
void TBCustomWinSocket::Notify(std::uint64_t generation, int event, int error) {
  std::lock_guard guard(lock_);
  // A notice for an older generation, or one arriving after the handle closed, is ignored.
  if (generation != generation_ || handle_ < 0) return;
  try {
    if (error != 0) {
      const int code = RaiseError(ErrorEventFor(event), error);
      // A hook that zeroes the code suppresses the throw; a throw is reported by the catch below.
      if (code != 0) {
        char text[64];
        std::snprintf(text, sizeof(text), "Asynchronous socket error %d", code);
        throw ESocketError(text);
      }
      return;
    }
    switch (event) {
      case FD_CONNECT:
        connected_ = true;
        RaiseEvent(seConnect);
        break;
      // A peer close closes the handle, which raises seDisconnect.
      case FD_CLOSE:
        CloseLocked();
        break;
      case FD_READ:
        RaiseEvent(seRead);
        break;
      case FD_WRITE:
        RaiseEvent(seWrite);
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    // A notification has no caller to hand an exception to: it is reported and the loop goes on.
    std::fprintf(stderr, "socket: %s\n", e.what());
  }
}

void TBCustomWinSocket::Close() {
  std::lock_guard guard(lock_);
  CloseLocked();
}

// closing_ makes a nested CloseLocked, reached from the seDisconnect hook, return at once.
void TBCustomWinSocket::CloseLocked() {
  if (handle_ < 0 || closing_) return;
  closing_ = true;
  // The token bump and cleared state drop pending lookup answers; the generation bump below drops
  // queued watcher notices.
  ++lookup_token_;
  lookup_state_ = 0;
  RaiseEvent(seDisconnect);  // before the handle goes, so the handler still sees it
  SetLingerOff(handle_);
  // The watcher is joined before close, so it never polls a descriptor number the system could
  // hand out again.
  StopWatcher();
  close(handle_);
  handle_ = -1;
  peer_address_ = 0;
  peer_port_ = 0;
  connected_ = false;
  ++generation_;
  closing_ = false;
}

void TBCustomWinSocket::RaiseEvent(TSocketEvent event) {
  if (on_event_) on_event_(*this, event);
}

// Returns the code as the hook left it; the hook takes it by reference.
int TBCustomWinSocket::RaiseError(TErrorEvent event, int code) {
  if (on_error_) on_error_(*this, event, code);
  return code;
}

// Returns the number of bytes sent, -1 when the send would block, or -2 when not connected or
// after an error closed the socket. MSG_NOSIGNAL keeps a reset peer from raising SIGPIPE.
int TBCustomWinSocket::SendData(const void* buffer, int count) {
  std::lock_guard guard(lock_);
  if (!connected_) return -2;
  const ssize_t sent = send(handle_, buffer, static_cast<std::size_t>(count), MSG_NOSIGNAL);
  if (sent >= 0) return static_cast<int>(sent);
  if (errno == EWOULDBLOCK || errno == EAGAIN) return -1;
  const int error = errno;
  const int code = RaiseError(eeSend, error);
  CloseLocked();
  if (code != 0) throw ESocketError(SocketErrorMessage(error, "send"));
  return -2;
}

// Returns the FIONREAD count, 0 when not connected, -1 if the ioctl fails with EWOULDBLOCK, and -2
// for any other failure.
int TBCustomWinSocket::AvailableBytes() {
  std::lock_guard guard(lock_);
  if (!connected_) return 0;
  int count = 0;
  if (ioctl(handle_, FIONREAD, &count) != 0) return errno == EWOULDBLOCK ? -1 : -2;
  return count;
}

// Returns the bytes read, which is 0 when not connected or when the peer closed. It returns -1
// when the read would block, or after an error closed the socket without a throw.
int TBCustomWinSocket::ReceiveData(void* buffer, int count) {
  std::lock_guard guard(lock_);
  if (!connected_) return 0;
  const ssize_t got = recv(handle_, buffer, static_cast<std::size_t>(count), 0);
  if (got >= 0) {
    // Reading re-arms the read notice, as reading did for the notification window.
    if (got > 0 && !read_armed_.exchange(true) && watcher_wake_fd_ >= 0) Signal(watcher_wake_fd_);
    return static_cast<int>(got);
  }
  if (errno == EWOULDBLOCK || errno == EAGAIN) return -1;
  const int error = errno;
  const int code = RaiseError(eeReceive, error);
  CloseLocked();
  if (code != 0) throw ESocketError(SocketErrorMessage(error, "recv"));
  return -1;
}

// Returns the local IPv4 address in dotted form, or an empty string when there is no handle or
// getsockname fails.
std::string TBCustomWinSocket::LocalAddress() {
  std::lock_guard guard(lock_);
  if (handle_ < 0) return {};
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (getsockname(handle_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return {};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local.sin_addr, text, sizeof(text));
  return text;
}

TBCustomWinSocket::TWaitResult TBCustomWinSocket::WaitReadable(int wake_fd,
                                                               std::chrono::milliseconds timeout) {
  return WaitFor(POLLIN | POLLRDHUP, wake_fd, timeout);
}

TBCustomWinSocket::TWaitResult TBCustomWinSocket::WaitWritable(int wake_fd,
                                                               std::chrono::milliseconds timeout) {
  return WaitFor(POLLOUT, wake_fd, timeout);
}

// The handle is taken under the lock and polled outside it, so a close on another thread is never
// held up; a handle closed meanwhile shows as POLLNVAL and reads as not connected.
TBCustomWinSocket::TWaitResult TBCustomWinSocket::WaitFor(short events, int wake_fd,
                                                          std::chrono::milliseconds timeout) {
  int handle;
  {
    std::lock_guard guard(lock_);
    if (!connected_) return TWaitResult::NotConnected;
    handle = handle_;
  }
  pollfd fds[2] = {{handle, events, 0}, {wake_fd, POLLIN, 0}};
  // A negative timeout makes poll wait forever, as both channel threads ask with -1 ms. A wake_fd
  // of -1 polls the socket alone.
  const int count = poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
  if (count == 0) return TWaitResult::TimedOut;
  if (count < 0) return TWaitResult::Woken;  // EINTR: let the caller look again
  if (wake_fd >= 0 && fds[1].revents) {
    Drain(wake_fd);
    return TWaitResult::Woken;
  }
  if (fds[0].revents & POLLNVAL) return TWaitResult::NotConnected;
  return TWaitResult::Ready;
}

// ---- TBClientWinSocket ----

void TBClientWinSocket::SetClientType(TClientType value) {
  if (value == client_type_) return;
  if (Connected()) throw ESocketError("Can't change value while socket is active");
  client_type_ = value;
  SetNotifications(value == ctNonBlocking ? kDefaultNotifications : 0);
}

// ---- TBCustomSocket ----

void TBCustomSocket::HookSocket() {
  // Routes socket events and errors to this component; the lambdas capture this, so the destructor
  // removes them.
  Socket().SetHooks(
      [this](TBCustomWinSocket&, TSocketEvent event) { SocketEvent(event); },
      [this](TBCustomWinSocket&, TErrorEvent event, int& code) { SocketError(event, code); });
}

void TBCustomSocket::SetEvents(TSocketEvents events) {
  // The socket object's lock is the one notifications are raised under.
  std::lock_guard guard(Socket().Lock());
  events_ = std::move(events);
}

// Activating opens only when not connected. Deactivating closes whenever a handle exists,
// including during a lookup.
void TBCustomSocket::SetActive(bool value) {
  AssertOpeningThread("TBCustomSocket::SetActive");
  if (value) {
    if (Socket().Connected()) return;
    Socket().Open(host_, address_, service_, port_);
  } else if (Socket().Handle() >= 0) {
    Socket().Close();
  }
}

// Throws only when the value differs and the socket is active; setting the same value while active
// is allowed.
void TBCustomSocket::CheckInactive(bool differs) const {
  if (differs && active_) throw ESocketError("Can't change value while socket is active");
}

void TBCustomSocket::SetAddress(const std::string& value) {
  AssertOpeningThread("TBCustomSocket::SetAddress");
  CheckInactive(!SameText(value, address_));
  address_ = value;
}

void TBCustomSocket::SetHost(const std::string& value) {
  AssertOpeningThread("TBCustomSocket::SetHost");
  // A host that differs only in case counts as unchanged, for example "Example.com" against
  // "example.com".
  CheckInactive(!SameText(value, host_));
  host_ = value;
}

void TBCustomSocket::SetPort(int value) {
  AssertOpeningThread("TBCustomSocket::SetPort");
  CheckInactive(value != port_);
  port_ = value;
}

void TBCustomSocket::SetService(const std::string& value) {
  AssertOpeningThread("TBCustomSocket::SetService");
  CheckInactive(!SameText(value, service_));
  service_ = value;
}

void TBCustomSocket::SocketEvent(TSocketEvent event) {
  auto& socket = Socket();
  switch (event) {
    case seLookup:
      if (events_.OnLookup) events_.OnLookup(*this, socket);
      break;
    case seConnecting:
      if (events_.OnConnecting) events_.OnConnecting(*this, socket);
      break;
    case seConnect:
      // active_ follows the seConnect and seDisconnect events rather than calls to SetActive.
      active_ = true;
      if (events_.OnConnect) events_.OnConnect(*this, socket);
      break;
    case seDisconnect:
      active_ = false;
      if (events_.OnDisconnect) events_.OnDisconnect(*this, socket);
      break;
    case seRead:
      if (events_.OnRead) events_.OnRead(*this, socket);
      break;
    case seWrite:
      if (events_.OnWrite) events_.OnWrite(*this, socket);
      break;
    default:
      break;
  }
}

void TBCustomSocket::SocketError(TErrorEvent event, int& error_code) {
  if (events_.OnError) events_.OnError(*this, Socket(), event, error_code);
}

// ---- TBClientSocket ----

TBClientSocket::TBClientSocket() : socket_(TBClientWinSocket::Create()) {
  HookSocket();
}

// Events and hooks are cleared before the close, so closing raises nothing into this object while
// it is being destroyed.
TBClientSocket::~TBClientSocket() {
  ClearEvents();
  socket_->SetHooks(nullptr, nullptr);
  socket_->Close();
}

}  // namespace ferrolin
