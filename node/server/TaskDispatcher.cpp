/*
 * Turns task request images into answer packets. Load decrypts the image and checks its header,
 * Admit finds who signed it and the task's route, the handler fills the response, and Seal frames
 * it under kMaxAnswer. A signer is either the owner of a session in the connection table, or an id
 * and password checked against the operator and user passwords, with the sign-in throttle
 * consulted before the check and told its result after. Answer does all of this on a worker, while
 * AnswerOnLoop does it on the loop for the tasks Open recorded in loop_tasks_. Open fills routes_
 * and loop_tasks_, which the other methods only read.
 */
#include "node/server/TaskDispatcher.h"

#include "middleware/formats/PacketFraming.h"
#include "node/core/NodeLog.h"
#include "node/core/NodeProtocol.h"
#include "node/metrics/NodeMetrics.h"

namespace ferrolin {

TTaskDispatcher::TTaskDispatcher(TNodeServices& node, TSignInThrottle& throttle)
    : node_(node), throttle_(throttle) {}

std::string TTaskDispatcher::Open() {
  try {
    // Each registered entry's factory may return null, and that entry's tasks then get no route,
    // so requests for them end as unknown tasks; a factory that throws makes Open fail with its
    // text.
    for (const auto& entry : RegisteredTaskHandlers()) {
      std::shared_ptr<TTaskHandler> handler = entry.Factory(node_);
      if (!handler) continue;
      handlers_.push_back(handler);
      for (TTaskId id : entry.TaskIds) {
        routes_[id] = {handler, entry.Access};
        // A handler that said RunsOnLoop for an id lets AnswerOnLoop take that id up on the loop.
        if (handler->RunsOnLoop(id)) loop_tasks_.insert(id);
      }
    }
  } catch (const std::exception& e) {
    return std::string("a task service cannot start: ") + e.what();
  }
  return {};
}

void TTaskDispatcher::Interrupt() {
  for (const auto& handler : handlers_) handler->Interrupt();
}

std::optional<TTaskDispatcher::TPrincipal> TTaskDispatcher::Authenticate(TKvParcel& request,
                                                                         const std::string& peer,
                                                                         bool& throttled) {
  throttled = false;
  // A request naming a session skips the throttle entirely; an unknown session is refused as
  // access denied, never as throttled.
  if (request.GoodsExists("SessionId")) {
    const auto owner = node_.Connections().OwnerOfSession(request.GetInt64Goods("SessionId"));
    if (!owner) return std::nullopt;
    return TPrincipal{owner->UserId, false, owner->ConnectionId};
  }
  const std::string address = AddressGroup(AddressOfPeer(peer));
  const auto now = TSignInThrottle::TClock::now();
  const TNodeSettings& settings = node_.Settings();
  const std::string id = ShortDecryptedGoods(request, "_Admin_Id");
  const std::string password = ShortDecryptedGoods(request, "_Admin_Password");
  const auto operatorPassword = settings.OperatorPasswordOf(id);
  const auto userPassword = settings.PasswordOf(id);
  // Guarded is false only for an id with a user password and no operator password, so operator ids
  // and unknown ids are the ones the throttle is told to guard.
  const bool guarded = operatorPassword || !userPassword;
  if (!throttle_.Admits(id, address, guarded, now)) {
    throttled = true;
    return std::nullopt;
  }
  // The operator password is tried first, so an id holding both passwords is an operator only when
  // the operator one was given; credential sign-ins carry connection id 0.
  const bool isOperator = operatorPassword && *operatorPassword == password;
  if (!isOperator && !(userPassword && *userPassword == password)) {
    throttle_.Failed(id, address, guarded, now);
    return std::nullopt;
  }
  throttle_.Succeeded(id, address, now);
  return TPrincipal{id, isOperator, 0};
}

std::optional<TTaskDispatcher::TPrincipal> TTaskDispatcher::Admit(TKvParcel& request,
                                                                  TKvParcel& response,
                                                                  const std::string& peer,
                                                                  const TRoute*& route) {
  const TTaskId taskId = TaskIdOf(request);
  const std::string task = "task " + peer + ": refused task " + std::to_string(ToWire(taskId));
  bool throttled = false;
  // Signer first, route second: an unauthenticated peer asking for an unknown task is told access
  // denied, not unknown task.
  const auto principal = Authenticate(request, peer, throttled);
  if (!principal) {
    NodeLog(task + (throttled ? ": too many failed sign-ins" : ": access denied"));
    NodeMetrics().Refuse(throttled ? TRefusal::Throttle : TRefusal::Rights);
    if (throttled) {
      SetTaskFailure(response, kThrottledCode, kThrottledText);
    } else {
      SetTaskFailure(response, kAccessDeniedCode, "Access denied.");
    }
    return std::nullopt;
  }
  const auto found = routes_.find(taskId);
  // An unknown task is logged but not counted as a refusal, unlike the two other refusals.
  if (found == routes_.end()) {
    NodeLog(task + ": unknown");
    SetTaskFailure(response, kUnknownTaskCode,
                   "Unknown task " + std::to_string(ToWire(taskId)) + ".");
    return std::nullopt;
  }
  if (found->second.Access == TTaskAccess::Operator && !principal->Operator) {
    NodeLog(task + ": operators only");
    NodeMetrics().Refuse(TRefusal::Rights);
    SetTaskFailure(response, kAccessDeniedCode, "Access denied.");
    return std::nullopt;
  }
  route = &found->second;
  return principal;
}

void TTaskDispatcher::Dispatch(TKvParcel& request, TKvParcel& response, const std::string& peer) {
  const auto began = TNodeMetrics::TClock::now();
  const TRoute* route = nullptr;
  const auto principal = Admit(request, response, peer, route);
  if (!principal) return;
  TTaskRequest run{TaskIdOf(request),      request, principal->UserId, peer, principal->Operator,
                   principal->ConnectionId};
  try {
    route->Handler->Execute(run, response);
  } catch (const std::exception& e) {
    // A throwing handler may have left partial goods, so the response is cleared before it is
    // turned into a failure.
    response.Clear();
    SetTaskFailure(response, kTaskFailedCode, std::string("Task failed: ") + e.what());
  }
  LogFailure(run, response);
  // Only admitted tasks reach this count, with their duration from before admission.
  NodeMetrics().Task(run, response.GetBooleanGoods("ProcessResult"), began);
}

void TTaskDispatcher::LogFailure(const TTaskRequest& run, const TKvParcel& response) {
  if (response.GetBooleanGoods("ProcessResult")) return;
  NodeLog("task " + run.PeerAddress + ": refused task " + std::to_string(ToWire(run.TaskId)) +
          ": " + response.GetDecryptedGoods("ErrorCode") + " " +
          response.GetDecryptedGoods("ErrorText").substr(0, 200));
}

bool TTaskDispatcher::Load(const std::string& image, TKvParcel& request) const {
  request.SetCipherKey(node_.Settings().TransferKey);
  // The cipher key must be set before loading, and an empty parcel or a different SystemFlag makes
  // the image no task request.
  return request.LoadFromBuffer(image) && request.GoodsCount() > 0 &&
         ShortDecryptedGoods(request, "SystemFlag") == "Task_Request";
}

std::string TTaskDispatcher::Seal(TKvParcel& response, const std::string& peer) const {
  std::string packet;
  // An answer over 8 MiB (8 << 20 bytes) is replaced by a failure, which bounds what a task
  // connection must buffer.
  if (response.SaveToPacket(packet) && packet.size() <= kMaxAnswer) return packet;
  NodeLog("task " + peer + ": answer too large");
  response.Clear();
  SetTaskFailure(response, kTaskFailedCode, "The answer is too large.");
  // When even the failure cannot be saved, the answer is a packet framed around eight zero bytes.
  if (!response.SaveToPacket(packet)) packet = BuildPacket(std::string(8, '\0'));
  return packet;
}

std::string TTaskDispatcher::Answer(const std::string& image, const std::string& peer) {
  TKvParcel request, response;
  response.SetCipherKey(node_.Settings().TransferKey);
  if (!Load(image, request)) {
    NodeLog("task " + peer + ": refused a malformed request");
    SetTaskFailure(response, kBadRequestCode, "Not a task request.");
  } else {
    Dispatch(request, response, peer);
  }
  return Seal(response, peer);
}

TTaskDispatcher::TLoopAnswer TTaskDispatcher::AnswerOnLoop(
    const std::string& image, const std::string& peer, std::string& packet,
    std::function<void(std::string)> answered) {
  // Nodes without such tasks leave every request to the workers unread; on the others, a request
  // for another task is read here for its TaskId, and once more by its worker.
  if (loop_tasks_.empty()) return TLoopAnswer::Worker;
  // Kept in a shared_ptr held by `done`, so the parcels stay alive until the handler finishes,
  // well after this function returns.
  auto call = std::make_shared<TLoopCall>();
  // A malformed image, or one for a task that does not run on the loop, goes to a worker, which
  // loads it again and refuses it there when it is malformed.
  if (!Load(image, call->Request) || !loop_tasks_.contains(TaskIdOf(call->Request))) {
    return TLoopAnswer::Worker;
  }
  call->Response.SetCipherKey(node_.Settings().TransferKey);
  const auto began = TNodeMetrics::TClock::now();
  const TRoute* route = nullptr;
  const auto principal = Admit(call->Request, call->Response, peer, route);
  if (!principal) {
    // A refusal is known at once, so it is sealed here rather than sent to a worker.
    packet = Seal(call->Response, peer);
    return TLoopAnswer::Now;
  }
  call->Run.emplace(TTaskRequest{TaskIdOf(call->Request), call->Request, principal->UserId, peer,
                                 principal->Operator, principal->ConnectionId});
  // Runs when the handler completes: it logs a failure, counts the task and hands the sealed
  // packet to `answered` on the loop.
  auto done = [this, call, began, answered = std::move(answered)] {
    LogFailure(*call->Run, call->Response);
    NodeMetrics().Task(*call->Run, call->Response.GetBooleanGoods("ProcessResult"), began);
    answered(Seal(call->Response, call->Run->PeerAddress));
  };
  try {
    // A handler that declines (its connection busy or down) leaves the task to a worker, which
    // admits the request once more: a success again, with nothing counted twice.
    if (!route->Handler->StartOnLoop(*call->Run, call->Response, std::move(done))) {
      return TLoopAnswer::Worker;
    }
  } catch (const std::exception& e) {
    call->Response.Clear();
    SetTaskFailure(call->Response, kTaskFailedCode, std::string("Task failed: ") + e.what());
    LogFailure(*call->Run, call->Response);
    packet = Seal(call->Response, peer);
    return TLoopAnswer::Now;
  }
  // From here the handler owns `done`, and the packet arrives only through `answered`.
  return TLoopAnswer::Later;
}

}  // namespace ferrolin
