// TReconnector: watches one TUserConnection and, while its message channel is down, connects again
// and signs in again on a timer, letting the application veto or narrow each attempt.
//
// It polls rather than reacting to the connection's OnDisconnect, so a failed attempt is simply
// tried again RetryInterval after it ended. During an attempt the connection's own connect and
// login events are set aside, so only the reconnector's outcome events report it.
//
// Thread contract: main thread only (the thread that constructs it, which debug builds check; its
// timer runs on that thread's MessageLoop). An attempt blocks the tick while Connect and Login keep
// the loop turning.
#pragma once

#include <functional>
#include <memory>

#include "platform/MessageLoop.h"
#include "platform/ThreadOwner.h"

namespace ferrolin {

class TUserConnection;

class TReconnector {
 public:
  using TReconnectEvent =
      std::function<void(TReconnector& sender, bool& needReconnect, bool& needRelogin)>;
  using TNotifyEvent = std::function<void(TReconnector& sender)>;

  TReconnector();
  ~TReconnector();
  TReconnector(const TReconnector&) = delete;
  TReconnector& operator=(const TReconnector&) = delete;

  // Milliseconds between looks at the connection (default 5000).
  int RetryInterval() const { return retry_interval_; }
  void SetRetryInterval(int milliseconds);
  // The watched connection; cleared when that connection is destroyed.
  TUserConnection* UserConn() const { return user_conn_; }
  void SetUserConn(TUserConnection* connection);

  void Start();
  void Stop();
  bool Started() const { return started_; }

  // Asked before every attempt with both flags True; the handler may clear either.
  TReconnectEvent OnNeedReconnect;
  TNotifyEvent OnReconnectSuccess, OnReconnectFail;
  TNotifyEvent OnReloginSuccess, OnReloginFail;

  // The watch timer's handler; public so that a caller may run a look at once.
  void RetryTick();

 private:
  void EnableTimer();
  void DisableTimer();
  void Raise(const TNotifyEvent& event);

  std::shared_ptr<MessageLoop> loop_;
  TThreadOwner main_thread_;
  MessageLoop::TimerId timer_ = 0;
  int retry_interval_ = 5000;
  TUserConnection* user_conn_ = nullptr;
  bool started_ = false;
  bool attempting_ = false;  // a tick is inside its attempt (the loop turns meanwhile)
  // Work that outlives this object (a nested wait inside an attempt) checks it is still wanted.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ferrolin
