#include "client/SessionWorker.h"

#include <QtGlobal>
#include <exception>
#include <future>

namespace ferrolin {

TSessionWorker::TSessionWorker() : FReceiver(std::make_unique<QObject>()) {
  std::promise<std::shared_ptr<MessageLoop>> ready;
  auto loop = ready.get_future();
  FThread = std::thread([&ready] {
    auto own = NewDefaultMessageLoop();
    MessageLoop::InstallForCurrentThread(own);
    ready.set_value(own);
    own->Run();
  });
  FLoop = loop.get();
}

TSessionWorker::~TSessionWorker() {
  Stop();
}

void TSessionWorker::Post(std::function<void()> item) {
  {
    const std::lock_guard lock(FMutex);
    FQueue.push_back(std::move(item));
  }
  FLoop->Post([this] { Drain(); });
}

void TSessionWorker::ToMain(std::function<void()> continuation) {
  QMetaObject::invokeMethod(FReceiver.get(), std::move(continuation), Qt::QueuedConnection);
}

void TSessionWorker::Drain() {
  // Called again from inside an item's wait: the outer call takes the next item once it returns.
  if (FDraining) return;
  FDraining = true;
  for (;;) {
    std::function<void()> item;
    {
      const std::lock_guard lock(FMutex);
      if (FQueue.empty()) break;
      item = std::move(FQueue.front());
      FQueue.pop_front();
    }
    // An item that throws ends itself, not the thread that serves the others.
    try {
      item();
    } catch (const std::exception& e) {
      qWarning("ferrolin: session work failed: %s", e.what());
    }
  }
  FDraining = false;
}

void TSessionWorker::Stop() {
  if (!FThread.joinable()) return;
  FLoop->Quit();
  FThread.join();
  // Continuations still posted go with the receiver.
  FReceiver.reset();
}

}  // namespace ferrolin
