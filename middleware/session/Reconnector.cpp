/*
 * Watches one connection on a loop timer. When a tick finds it down, the tick stops the timer and
 * asks OnNeedReconnect which steps to take. It then runs Connect and then Login, with the
 * connection's own outcome handlers set aside, and raises its own outcome events. After each call
 * that turns the loop, a copy of the shared alive_ flag ends the tick if the reconnector was
 * destroyed meanwhile. The timer is re-armed after the attempt only while the reconnector is still
 * started.
 */
#include "middleware/session/Reconnector.h"

#include <chrono>
#include <utility>

#include "middleware/session/UserConnection.h"

namespace ferrolin {

TReconnector::TReconnector() : loop_(MessageLoop::Current()) {}

TReconnector::~TReconnector() {
  main_thread_.AssertOwner("TReconnector::~TReconnector");
  *alive_ = false;
  OnNeedReconnect = nullptr;
  OnReconnectSuccess = OnReconnectFail = OnReloginSuccess = OnReloginFail = nullptr;
  DisableTimer();
  if (user_conn_) user_conn_->RemoveFreeNotification(this);
}

void TReconnector::SetRetryInterval(int milliseconds) {
  main_thread_.AssertOwner("TReconnector::SetRetryInterval");
  if (milliseconds == retry_interval_) return;
  retry_interval_ = milliseconds;
  // A nonzero id means the timer runs, so it is restarted to take the new interval; during an
  // attempt the id is 0 and the tick's end picks the interval up.
  if (timer_ != 0) {
    DisableTimer();
    EnableTimer();
  }
}

void TReconnector::SetUserConn(TUserConnection* connection) {
  main_thread_.AssertOwner("TReconnector::SetUserConn");
  if (connection == user_conn_) return;
  if (user_conn_) user_conn_->RemoveFreeNotification(this);
  user_conn_ = connection;
  // The notification nulls user_conn_ when the connection is destroyed, so a tick sees null rather
  // than a dangling pointer.
  if (user_conn_) user_conn_->AddFreeNotification(this, [this] { user_conn_ = nullptr; });
}

void TReconnector::Start() {
  main_thread_.AssertOwner("TReconnector::Start");
  started_ = true;
  // During an attempt the timer is not armed here; the tick re-arms it when it ends, because
  // started_ is now true.
  if (timer_ == 0 && !attempting_) EnableTimer();
}

// During an attempt the timer is already off and stays off afterwards.
void TReconnector::Stop() {
  main_thread_.AssertOwner("TReconnector::Stop");
  started_ = false;
  DisableTimer();
}

void TReconnector::EnableTimer() {
  // A timer with no interval never fires, as a zero-interval timer never did.
  if (retry_interval_ <= 0) return;
  timer_ = loop_->StartTimer(std::chrono::milliseconds(retry_interval_), [this] { RetryTick(); });
}

void TReconnector::DisableTimer() {
  if (timer_ != 0) loop_->StopTimer(timer_);
  timer_ = 0;
}

void TReconnector::Raise(const TNotifyEvent& event) {
  if (event) event(*this);
}

void TReconnector::RetryTick() {
  main_thread_.AssertOwner("TReconnector::RetryTick");
  if (!user_conn_ || user_conn_->Connected() || attempting_) return;
  DisableTimer();
  attempting_ = true;
  // A local copy stays readable after this object is destroyed inside the nested wait or calls.
  const std::shared_ptr<bool> alive = alive_;
  bool needReconnect = true, needRelogin = true;
  if (OnNeedReconnect) OnNeedReconnect(*this, needReconnect, needRelogin);
  // Lets the loop turn for up to 100 ms, or less once the reconnector is destroyed.
  loop_->WaitFor(std::chrono::milliseconds(100), [&] { return !*alive; });
  if (!*alive) return;

  if (needReconnect && user_conn_) {
    TUserConnection& connection = *user_conn_;
    // Taken off so only the reconnector's events report the attempt, and put back only if this
    // connection is still the watched one.
    auto success = std::exchange(connection.OnConnectSuccess, nullptr);
    auto fail = std::exchange(connection.OnConnectFail, nullptr);
    const bool connected = connection.Connect();
    if (!*alive) return;
    // The connection may have gone while Connect turned the loop.
    if (user_conn_ == &connection) {
      connection.OnConnectSuccess = std::move(success);
      connection.OnConnectFail = std::move(fail);
    }
    Raise(connected ? OnReconnectSuccess : OnReconnectFail);
    if (!*alive) return;
  }
  if (needRelogin && user_conn_) {
    TUserConnection& connection = *user_conn_;
    auto success = std::exchange(connection.OnLoginSuccess, nullptr);
    auto fail = std::exchange(connection.OnLoginFail, nullptr);
    const bool loggedIn = connection.Login();
    if (!*alive) return;
    if (user_conn_ == &connection) {
      connection.OnLoginSuccess = std::move(success);
      connection.OnLoginFail = std::move(fail);
    }
    Raise(loggedIn ? OnReloginSuccess : OnReloginFail);
    if (!*alive) return;
  }
  attempting_ = false;
  if (started_ && timer_ == 0) EnableTimer();
}

}  // namespace ferrolin
