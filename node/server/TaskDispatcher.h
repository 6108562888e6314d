// TTaskDispatcher: turns one task request image into its answer packet. It checks the request
// header (system flag; a session, or anonymous credentials slowed per address when wrong), the
// task's rights (operator-only tasks refuse client credentials) and runs the task's handler.
//
// A task whose handler can run it without blocking (TTaskHandler::StartOnLoop) is taken up on the
// node's loop thread instead (AnswerOnLoop), when the handler has a free hand there.
//
// Thread contract: Open() once before use; then Answer() from several worker threads at once,
// AnswerOnLoop() from the loop thread, and Interrupt() from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "middleware/formats/KvParcel.h"
#include "node/core/NodeServices.h"
#include "node/core/SignInThrottle.h"
#include "node/core/TaskHandler.h"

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

  enum class TLoopAnswer { Worker, Now, Later };
  // The loop thread. Now: `packet` is the answer (a refusal). Later: the task runs on the loop, and
  // `answered` gets the packet there. Worker: nothing was done; Answer() the image on a worker.
  TLoopAnswer AnswerOnLoop(const std::string& image, const std::string& peer, std::string& packet,
                           std::function<void(std::string)> answered);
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

  // A task taken up on the loop, kept until its handler is done.
  struct TLoopCall {
    TKvParcel Request, Response;
    std::optional<TTaskRequest> Run;
  };

  // A task request: loaded with the transfer key and flagged as one.
  bool Load(const std::string& image, TKvParcel& request) const;
  // Who signed the request, or nothing; `throttled` says the address must wait.
  std::optional<TPrincipal> Authenticate(TKvParcel& request, const std::string& peer,
                                         bool& throttled);
  // Who may run the request's task, with its route; or nothing, with `response` refused.
  std::optional<TPrincipal> Admit(TKvParcel& request, TKvParcel& response, const std::string& peer,
                                  const TRoute*& route);
  void Dispatch(TKvParcel& request, TKvParcel& response, const std::string& peer);
  static void LogFailure(const TTaskRequest& run, const TKvParcel& response);
  // The response's packet, or a failure's when it is too large.
  std::string Seal(TKvParcel& response, const std::string& peer) const;

  TNodeServices& node_;
  TSignInThrottle& throttle_;
  std::unordered_map<TTaskId, TRoute> routes_;
  std::vector<std::shared_ptr<TTaskHandler>> handlers_;
  std::unordered_set<TTaskId> loop_tasks_;  // whose handlers may run them on the loop
};

}  // namespace ferrolin
