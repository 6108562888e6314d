// TQtMessageLoop: the main thread's MessageLoop, mapped onto Qt's event loop.
//
// Posted work becomes a queued call on the main thread, timers are QTimers, and WaitUntil()
// processes Qt events while it sleeps in the event dispatcher, so windows, browser events and
// middleware timers all keep running during a blocking middleware call. Install it with Install()
// right after the application object exists and before any middleware object is created.
//
// Thread contract: Post(), Wake() and Quit() from any thread; everything else on the main thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <map>
#include <memory>

#include "platform/MessageLoop.h"

namespace ferrolin {

class TQtMessageLoop final : public MessageLoop {
 public:
  // Creates the bridge and makes it the calling (main) thread's loop.
  static std::shared_ptr<TQtMessageLoop> Install();

  TQtMessageLoop();
  ~TQtMessageLoop() override;

  void Post(Task task) override;
  TimerId StartTimer(std::chrono::milliseconds interval, Task task) override;
  void StopTimer(TimerId id) override;
  void ProcessPending() override;
  bool WaitUntil(Clock::time_point deadline, const std::function<bool()>& done) override;
  void Wake() override;
  void Run() override;
  void Quit() override;

 private:
  std::unique_ptr<QObject> FReceiver;  // lives on the main thread; posted calls are queued to it
  std::map<TimerId, QPointer<QTimer>> FTimers;
  TimerId FLastTimerId = 0;
};

}  // namespace ferrolin
