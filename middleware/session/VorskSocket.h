// The client socket component and its socket objects: the carrier of the message channel.
//
// TBClientSocket is an event-driven TCP client. Opening it (Active := true) runs the host lookup,
// the service lookup and a non-blocking connect; the lookup completions and the connect, close,
// read and write notifications are delivered to the message loop of the thread that opened the
// socket and are raised there while that thread turns its loop. Closing is abortive (SO_LINGER 0):
// the peer sees a reset. The socket object (TBClientWinSocket) carries the data calls, which worker
// threads use.
//
// Thread contract: the component's properties and Active belong to the opening thread (the one that
// creates the component; debug builds check it). SendData,
// AvailableBytes, ReceiveData, Close and the wait helpers of the socket object may be called from
// any thread; they, closing and the raising of events are serialised by the socket object's lock
// (recursive, so a handler may close the socket it is told about).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/MessageLoop.h"
#include "platform/ThreadOwner.h"

namespace ferrolin {

class ESocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept, eeLookup };
enum TSocketEvent {
  seLookup,
  seConnecting,
  seConnect,
  seDisconnect,
  seListen,
  seAccept,
  seWrite,
  seRead
};
enum TClientType { ctNonBlocking, ctBlocking };

// Notification bits a socket object asks for.
inline constexpr int FD_READ = 0x01;
inline constexpr int FD_WRITE = 0x02;
inline constexpr int FD_ACCEPT = 0x08;
inline constexpr int FD_CONNECT = 0x10;
inline constexpr int FD_CLOSE = 0x20;
inline constexpr int kDefaultNotifications = FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE;

// "Windows socket error: <text> (<code>), on API '<api>'"
std::string SocketErrorMessage(int code, const std::string& api);

class TBCustomWinSocket : public std::enable_shared_from_this<TBCustomWinSocket> {
 public:
  using TSocketEventHook = std::function<void(TBCustomWinSocket& socket, TSocketEvent event)>;
  using TSocketErrorHook =
      std::function<void(TBCustomWinSocket& socket, TErrorEvent event, int& error_code)>;

  enum class TWaitResult { Ready, Woken, TimedOut, NotConnected };

  virtual ~TBCustomWinSocket();
  TBCustomWinSocket(const TBCustomWinSocket&) = delete;
  TBCustomWinSocket& operator=(const TBCustomWinSocket&) = delete;

  // Bytes taken (maybe fewer than count); -1 would block; -2 not connected or failed (then closed).
  int SendData(const void* buffer, int count);
  // The bytes waiting to be read; 0 when not connected; -1 would block; -2 the query failed.
  int AvailableBytes();
  // Bytes read; 0 when not connected or at the end of the stream; -1 failed (then closed).
  int ReceiveData(void* buffer, int count);
  // The local address as dotted text; empty without a handle.
  std::string LocalAddress();
  bool Connected() const;
  int Handle() const;
  // Cancels a pending lookup, raises the disconnect event, then closes abortively.
  void Close();

  // Blocks until the socket is readable (or hung up) / writable, `wake_fd` (an eventfd) is
  // signalled, or `timeout` passes (negative: no limit). Any thread.
  TWaitResult WaitReadable(int wake_fd, std::chrono::milliseconds timeout);
  TWaitResult WaitWritable(int wake_fd, std::chrono::milliseconds timeout);

  // The hooks through which the owning component hears of events; set under the socket lock.
  void SetHooks(TSocketEventHook on_event, TSocketErrorHook on_error);

  // Starts opening: lookup (asynchronous when `host` is set), then connect. Raises ESocketError.
  void Open(const std::string& host, const std::string& address, const std::string& service,
            int port);

  // The lock that serialises the data calls, closing and the raising of events.
  std::recursive_mutex& Lock() const { return lock_; }

 protected:
  explicit TBCustomWinSocket(int notifications) : notifications_(notifications) {}
  void SetNotifications(int notifications) { notifications_ = notifications; }

 private:
  void LookupDone(std::uint64_t token, bool ok, std::uint32_t address, int port);
  void ServiceStep();
  void ConnectStep();
  void StartLookup(bool host_step);
  void StartWatcher();
  void StopWatcher();
  void Notify(std::uint64_t generation, int event, int error);
  void CloseLocked();
  void RaiseEvent(TSocketEvent event);
  // Raises the error event; returns the code the handler left.
  int RaiseError(TErrorEvent event, int code);
  TWaitResult WaitFor(short events, int wake_fd, std::chrono::milliseconds timeout);

  int notifications_;
  mutable std::recursive_mutex lock_;
  int handle_ = -1;
  bool connected_ = false;
  bool closing_ = false;
  std::uint32_t peer_address_ = 0;  // network order
  std::uint16_t peer_port_ = 0;     // network order
  int lookup_state_ = 0;            // 0 idle, 1 host step, 2 service step
  std::uint64_t lookup_token_ = 0;  // bumped to cancel a pending lookup
  std::uint64_t generation_ = 0;    // bumped on every open and close; stale notices are dropped
  std::string lookup_host_;
  std::string lookup_service_;
  int lookup_port_ = 0;
  std::shared_ptr<MessageLoop> loop_;
  TSocketEventHook on_event_;
  TSocketErrorHook on_error_;
  std::thread watcher_;
  int watcher_wake_fd_ = -1;
  std::atomic<bool> read_armed_ = true;
  std::atomic<bool> watcher_stop_ = false;
};

class TBClientWinSocket final : public TBCustomWinSocket {
 public:
  static std::shared_ptr<TBClientWinSocket> Create() {
    return std::shared_ptr<TBClientWinSocket>(new TBClientWinSocket());
  }

  TClientType ClientType() const { return client_type_; }
  // Raises "Can't change value while socket is active" while connected.
  void SetClientType(TClientType value);

 private:
  TBClientWinSocket() : TBCustomWinSocket(kDefaultNotifications) {}
  TClientType client_type_ = ctNonBlocking;
};

class TBCustomSocket;
using TSocketNotifyEvent = std::function<void(TBCustomSocket& sender, TBCustomWinSocket& socket)>;
using TSocketErrorEvent = std::function<void(TBCustomSocket& sender, TBCustomWinSocket& socket,
                                             TErrorEvent error_event, int& error_code)>;

// The events of a socket component; replaced as a whole under the socket object's lock, so a
// notification never runs a handler that was just detached.
struct TSocketEvents {
  TSocketNotifyEvent OnLookup, OnConnecting, OnConnect, OnDisconnect, OnRead, OnWrite;
  TSocketErrorEvent OnError;
};

class TBCustomSocket {
 public:
  virtual ~TBCustomSocket() = default;

  bool Active() const { return active_; }
  // True opens (unless the socket object is connected), false closes an active socket.
  void SetActive(bool value);

  const std::string& Address() const { return address_; }
  const std::string& Host() const { return host_; }
  int Port() const { return port_; }
  const std::string& Service() const { return service_; }
  // Each raises "Can't change value while socket is active" for a different value while active.
  void SetAddress(const std::string& value);
  void SetHost(const std::string& value);
  void SetPort(int value);
  void SetService(const std::string& value);

  void SetEvents(TSocketEvents events);
  void ClearEvents() { SetEvents({}); }

  virtual TBCustomWinSocket& Socket() = 0;

 protected:
  void HookSocket();
  void AssertOpeningThread(const char* operation) const { opener_.AssertOwner(operation); }

 private:
  void SocketEvent(TSocketEvent event);
  void SocketError(TErrorEvent event, int& error_code);
  void CheckInactive(bool differs) const;

  std::atomic<bool> active_ = false;
  std::string address_;
  std::string host_;
  int port_ = 0;
  std::string service_;
  TSocketEvents events_;  // guarded by the socket object's lock
  TThreadOwner opener_;
};

class TBClientSocket final : public TBCustomSocket {
 public:
  TBClientSocket();
  ~TBClientSocket() override;

  TClientType ClientType() const { return socket_->ClientType(); }
  void SetClientType(TClientType value) {
    AssertOpeningThread("TBClientSocket::SetClientType");
    socket_->SetClientType(value);
  }

  TBCustomWinSocket& Socket() override { return *socket_; }
  // Shared so that channel threads can keep the object while they finish a call.
  std::shared_ptr<TBClientWinSocket> SocketPtr() const { return socket_; }

 private:
  std::shared_ptr<TBClientWinSocket> socket_;
};

}  // namespace ferrolin
