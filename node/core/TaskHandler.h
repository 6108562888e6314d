// Task handlers: what answers one TaskId on the node's task port.
//
// A service adds its tasks by defining a handler and registering a factory for its TaskIds at
// namespace scope in its own file (the node is linked from object files, so such a registration
// always runs):
//
//   const TTaskHandlerRegistration kSqlTasks(
//       {TTaskId::ExecuteSQL, TTaskId::QueryDataset}, [](TNodeServices& node) {
//         return std::make_shared<TSqlService>(node.Settings().DataDir);
//       });
//
// The node makes each factory's handler once at start-up (a factory may throw std::runtime_error to
// refuse the start, e.g. when its database cannot be opened), checks the task request header itself
// (system flag, session or administrator credentials) and hands the handler only authenticated
// requests. A registration says who may run its tasks: the operator only (the default), or also
// the clients, whose credentials every installed client carries.
//
// Thread contract: Execute() runs on one of the node's task worker threads, and several may run at
// once (also for the same handler), so a handler guards its own state. A handler that can run a
// task without blocking may offer to run it on the node's loop thread instead (RunsOnLoop,
// StartOnLoop), which saves the hand-off to a worker and back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "middleware/formats/KvParcel.h"
#include "middleware/protocol/WireIds.h"

namespace ferrolin {

class TNodeServices;

struct TTaskRequest {
  TTaskId TaskId{};
  // The whole request: header goods, TaskId, the task's goods. Its cipher key is the transfer key.
  TKvParcel& Parcel;
  // Who asked: the signed-in user, or the administrator id of an anonymous task.
  std::string UserId;
  std::string PeerAddress;
  // Signed with operator credentials.
  bool Operator = false;
  // The message connection whose session signed the task; 0 for an anonymous task.
  std::int64_t SessionConnectionId = 0;
};

class TTaskHandler {
 public:
  virtual ~TTaskHandler() = default;
  // Fills `response` (its cipher key is set): ProcessResult and the task's answer goods; on failure
  // use SetTaskFailure. An exception is answered as a failed task.
  virtual void Execute(TTaskRequest& request, TKvParcel& response) = 0;
  // The node is stopping: end running work early. Any thread.
  virtual void Interrupt() {}

  // Whether StartOnLoop may ever take task `taskId`; asked once, at start.
  virtual bool RunsOnLoop(TTaskId /*taskId*/) const { return false; }
  // The loop thread: starts the task without blocking and returns true; `done` is called later, on
  // the loop thread, once `response` is filled. `request` and `response` live until then. False:
  // nothing was started, and Execute() runs the task on a worker.
  virtual bool StartOnLoop(TTaskRequest& /*request*/, TKvParcel& /*response*/,
                           std::function<void()> /*done*/) {
    return false;
  }
};

// ProcessResult False with the enciphered ErrorCode and ErrorText that clients read.
void SetTaskFailure(TKvParcel& response, const std::string& code, const std::string& text);

using TTaskHandlerFactory = std::function<std::shared_ptr<TTaskHandler>(TNodeServices&)>;

enum class TTaskAccess { Operator, Client };

struct TTaskHandlerEntry {
  std::vector<TTaskId> TaskIds;
  TTaskHandlerFactory Factory;
  TTaskAccess Access;
};

// Registers a factory for `taskIds` at static initialisation.
class TTaskHandlerRegistration {
 public:
  TTaskHandlerRegistration(std::vector<TTaskId> taskIds, TTaskHandlerFactory factory,
                           TTaskAccess access = TTaskAccess::Operator);
};

// Every registration made so far.
const std::vector<TTaskHandlerEntry>& RegisteredTaskHandlers();

}  // namespace ferrolin
