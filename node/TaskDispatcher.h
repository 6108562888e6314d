// TTaskDispatcher: turns one task request image into its answer packet. It checks the request
// header (system flag; a session, or anonymous credentials slowed per address when wrong), the
// task's rights (operator-only tasks refuse client credentials) and runs the task's handler.
//
// Thread contract: Open() once before use; then Answer() from several worker threads at once, and
// Interrupt() from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "middleware/formats/KvParcel.h"
#include "node/NodeServices.h"
#include "node/SignInThrottle.h"
#include "node/TaskHandler.h"

namespace ferrolin {

class TTaskDispatcher {
 public:
  // A larger answer is replaced by an error answer, so a task connection buffers at most this.
  static constexpr std::size_t kMaxAnswer = 8u << 20;

  TTaskDispatcher(TNodeServices& node, TSignInThrottle& throttle);

  // Makes the registered task handlers. Returns an error text, or empty.
  std::string Open();
  // The answer packet to one request image from `peer` ("address:port").
  std::string Answer(const std::string& image, const std::string& peer);
  // The node is stopping: running handlers end early.
  void Interrupt();

 private:
  struct TRoute {
    std::shared_ptr<TTaskHandler> Handler;
    TTaskAccess Access = TTaskAccess::Operator;
  };
  struct TPrincipal {
    std::string UserId;
    bool Operator = false;
    std::int64_t ConnectionId = 0;
  };

  // Who signed the request, or nothing; `throttled` says the address must wait.
  std::optional<TPrincipal> Authenticate(TKvParcel& request, const std::string& peer,
                                         bool& throttled);
  void Dispatch(TKvParcel& request, TKvParcel& response, const std::string& peer);

  TNodeServices& node_;
  TSignInThrottle& throttle_;
  std::unordered_map<int, TRoute> routes_;
  std::vector<std::shared_ptr<TTaskHandler>> handlers_;
};

}  // namespace ferrolin
