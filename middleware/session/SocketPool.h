// TSocketPool: the process-wide pool of blocking TCP connections that task exchanges run on.
//
// An allocation hands out an idle connection to the same host and port when one was released more
// than 2000 ms ago, and otherwise connects a new one (at most 5 seconds). Released connections stay
// open for reuse; a reaper closes those idle for IdleTimeout (30 s), looking every 5 s while the
// pool holds entries. A connection whose peer has gone away (or left stray bytes) while it sat idle
// for a second or more is replaced by a fresh one instead of being handed out.
//
// Thread contract: every operation may be called from any thread; all state sits under one lock,
// and connecting happens outside it. A handed-out socket belongs to its caller until released or
// discarded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"

namespace ferrolin {

// The receive time-out of every pooled socket. Their readers bound their own waits (poll, or the
// task exchange's first read on the caller's thread, which waits in recv itself), so one blocking
// read waits at most this long.
inline constexpr std::chrono::milliseconds kPooledReceiveTimeout{2};

struct TSocketRecord {
  bool InUse = false;
  bool IsConnected = false;
  std::string Host;  // dotted IPv4 address
  int Port = 0;
  int Handle = -1;
  std::chrono::steady_clock::time_point LastUsed;
};

class TSocketPool {
 public:
  using Clock = std::chrono::steady_clock;
  // The delays and idle times are read from `clock`; tests pass one they move by hand.
  explicit TSocketPool(std::shared_ptr<TClock> clock = TClock::Steady());
  // Closes every connected entry.
  ~TSocketPool();
  TSocketPool(const TSocketPool&) = delete;
  TSocketPool& operator=(const TSocketPool&) = delete;

  // The pool of this process.
  static TSocketPool& Instance();

  // A connected blocking socket to host:port (host must be dotted IPv4; no name resolution), with
  // a send time-out of `timeout_seconds` and the receive time-out kPooledReceiveTimeout; -1 when
  // none could be had.
  int AllocateSocket(const std::string& host, int port, int timeout_seconds);
  // Back to the pool, open, for reuse.
  void ReleaseSocket(int handle);
  // Closed and forgotten: the next exchange with that peer starts on a fresh connection.
  void DiscardSocket(int handle);
  // One reaper pass (the reaper thread calls it on its own).
  void ReapIdleSockets();

  std::chrono::seconds IdleTimeout() const;
  void SetIdleTimeout(std::chrono::seconds value);
  void SetReapInterval(std::chrono::milliseconds value);
  void SetConnectTimeout(std::chrono::milliseconds value);
  // How long a released connection rests before it is handed out again (2000 ms).
  void SetReuseDelay(std::chrono::milliseconds value);
  std::vector<TSocketRecord> Entries() const;

 private:
  int Connect(const std::string& host, int port, int timeout_seconds) const;
  void ReaperLoop();

  const std::shared_ptr<TClock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable reaper_wake_;
  const TClock::TJumpToken jump_;
  std::vector<TSocketRecord> entries_;
  std::chrono::seconds idle_timeout_{30};
  std::chrono::milliseconds reap_interval_{5000};
  std::chrono::milliseconds connect_timeout_{5000};
  std::chrono::milliseconds reuse_delay_{2000};
  Clock::time_point next_reap_ = Clock::time_point::max();
  bool stopping_ = false;
  std::thread reaper_;
};

}  // namespace ferrolin
