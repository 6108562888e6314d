/*
 * Implements MessageLoop on Qt's event loop. Posted tasks go to FReceiver as queued calls, and so
 * does Quit, which goes to the application object. Timers are QTimers owned by FReceiver and
 * tracked by id. Waits pump Qt events until a predicate holds or a deadline passes.
 */
#include "client/QtMessageLoop.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QThread>
#include <algorithm>

namespace ferrolin {

std::shared_ptr<TQtMessageLoop> TQtMessageLoop::Install() {
  auto loop = std::make_shared<TQtMessageLoop>();
  MessageLoop::InstallForCurrentThread(loop);
  return loop;
}

TQtMessageLoop::TQtMessageLoop() : FReceiver(std::make_unique<QObject>()) {}

TQtMessageLoop::~TQtMessageLoop() {
  // Timers still registered are deleted here; one already destroyed reads as null through its
  // QPointer, and deleting null does nothing.
  for (auto& [id, timer] : FTimers) delete timer.data();
}

void TQtMessageLoop::Post(Task task) {
  QMetaObject::invokeMethod(FReceiver.get(), std::move(task), Qt::QueuedConnection);
}

MessageLoop::TimerId TQtMessageLoop::StartTimer(std::chrono::milliseconds interval, Task task) {
  AssertInLoopThread("TQtMessageLoop::StartTimer");
  auto* timer = new QTimer(FReceiver.get());
  timer->setTimerType(Qt::PreciseTimer);
  // A zero or negative interval becomes 1 ms. The timer is also the connection's context, so its
  // task goes when the timer does.
  timer->setInterval(std::max<int>(1, static_cast<int>(interval.count())));
  QObject::connect(timer, &QTimer::timeout, timer, std::move(task));
  timer->start();
  // Ids start at 1 and only grow, so a stopped id is never handed out again.
  const TimerId id = ++FLastTimerId;
  FTimers[id] = timer;
  return id;
}

void TQtMessageLoop::StopTimer(TimerId id) {
  AssertInLoopThread("TQtMessageLoop::StopTimer");
  const auto it = FTimers.find(id);
  if (it == FTimers.end()) return;
  // The timer may be running its own task right now: delete it once that returns.
  if (it->second) {
    it->second->stop();
    it->second->deleteLater();
  }
  FTimers.erase(it);
}

void TQtMessageLoop::ProcessPending() {
  AssertInLoopThread("TQtMessageLoop::ProcessPending");
  QCoreApplication::processEvents();
}

bool TQtMessageLoop::WaitUntil(Clock::time_point deadline, const std::function<bool()>& done) {
  AssertInLoopThread("TQtMessageLoop::WaitUntil");
  for (;;) {
    QCoreApplication::processEvents();
    if (done()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // A single-shot timer bounds the sleep; posted work and Wake() end it earlier.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    QTimer alarm;
    alarm.setSingleShot(true);
    alarm.setTimerType(Qt::PreciseTimer);
    alarm.start(static_cast<int>(std::min<long long>(left, 24 * 3600 * 1000)));
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}

void TQtMessageLoop::Wake() {
  if (auto* dispatcher = QAbstractEventDispatcher::instance(FReceiver->thread())) {
    dispatcher->wakeUp();
  }
}

void TQtMessageLoop::Run() {
  AssertInLoopThread("TQtMessageLoop::Run");
  QCoreApplication::exec();
}

void TQtMessageLoop::Quit() {
  // exit() rather than quit(): quit() first asks every window to close, and the main window
  // refuses.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

}  // namespace ferrolin
