// TConnectionRef: a service component's reference to the user connection. It registers for the
// connection's destruction and forgets the connection when it goes, so the component never uses a
// destroyed one; it unregisters when it is re-pointed or destroyed itself.
//
// Thread contract: set and destroyed on the owning component's thread; the connection's destructor
// clears it on the connection's main thread.
#pragma once

#include <atomic>

#include "middleware/session/UserConnection.h"

namespace ferrolin {

class TConnectionRef {
 public:
  TConnectionRef() = default;
  ~TConnectionRef() { Set(nullptr); }
  TConnectionRef(const TConnectionRef&) = delete;
  TConnectionRef& operator=(const TConnectionRef&) = delete;

  TUserConnection* Get() const { return connection_.load(); }
  void Set(TUserConnection* connection) {
    TUserConnection* old = connection_.load();
    if (old == connection) return;
    if (old) old->RemoveFreeNotification(this);
    connection_ = connection;
    if (connection) connection->AddFreeNotification(this, [this] { connection_ = nullptr; });
  }

 private:
  std::atomic<TUserConnection*> connection_ = nullptr;
};

}  // namespace ferrolin
