/*
 * Turns one serialized task request into its answer packet. Answer decodes the image with the
 * node's transfer key and checks its system flag. Dispatch then authenticates the sender, looks up
 * the task's route and runs that route's handler on the response. Open must run first, because it
 * builds the route table from the registered handler factories, and Interrupt reaches every
 * handler that Open made. Failures at each stage become error answers rather than exceptions.
 */
#include "node/TaskDispatcher.h"

#include "middleware/formats/PacketFraming.h"
#include "node/Node.h"
#include "node/NodeProtocol.h"

namespace ferrolin {

TTaskDispatcher::TTaskDispatcher(TNodeServices& node, TSignInThrottle& throttle)
    : node_(node), throttle_(throttle) {}

std::string TTaskDispatcher::Open() {
  try {
    // A factory may return no handler, which leaves its task ids unrouted. When two entries claim
    // the same id, the later entry's route replaces the earlier one.
    for (const auto& entry : RegisteredTaskHandlers()) {
      std::shared_ptr<TTaskHandler> handler = entry.Factory(node_);
      if (!handler) continue;
      handlers_.push_back(handler);
      for (int id : entry.TaskIds) routes_[id] = {handler, entry.Access};
    }
  } catch (const std::exception& e) {
    // A throwing factory stops Open at once, but the handlers made before it stay in handlers_ and
    // their routes stay in the table.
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
  // A request carrying a session id takes that session's owner and connection, skipping both the
  // password check and the per-address throttle. An unknown session is denied without counting as
  // a failed sign-in.
  if (request.GoodsExists("SessionId")) {
    const auto owner = node_.Connections().OwnerOfSession(request.GetInt64Goods("SessionId"));
    if (!owner) return std::nullopt;
    return TPrincipal{owner->UserId, false, owner->ConnectionId};
  }
  const std::string address = AddressOfPeer(peer);
  const auto now = TSignInThrottle::TClock::now();
  // The throttle is asked before any password is compared, so a throttled address is refused even
  // when its credentials are correct.
  if (!throttle_.Admits(address, now)) {
    throttled = true;
    return std::nullopt;
  }
  const TNodeSettings& settings = node_.Settings();
  const std::string id = ShortDecryptedGoods(request, "_Admin_Id");
  const std::string password = ShortDecryptedGoods(request, "_Admin_Password");
  const auto operatorPassword = settings.OperatorPasswordOf(id);
  const auto userPassword = settings.PasswordOf(id);
  // A matching operator password makes an operator; otherwise a matching user password admits a
  // plain client. Credential sign-ins carry connection id 0.
  const bool isOperator = operatorPassword && *operatorPassword == password;
  if (!isOperator && !(userPassword && *userPassword == password)) {
    throttle_.Failed(address, now);
    return std::nullopt;
  }
  throttle_.Succeeded(address);
  return TPrincipal{id, isOperator, 0};
}

void TTaskDispatcher::Dispatch(TKvParcel& request, TKvParcel& response, const std::string& peer) {
  const int taskId = request.GetIntegerGoods("TaskId");
  const std::string task = "task " + peer + ": refused task " + std::to_string(taskId);
  bool throttled = false;
  const auto principal = Authenticate(request, peer, throttled);
  if (!principal) {
    NodeLog(task + (throttled ? ": too many failed sign-ins" : ": access denied"));
    if (throttled) return SetTaskFailure(response, kThrottledCode, kThrottledText);
    return SetTaskFailure(response, kAccessDeniedCode, "Access denied.");
  }
  const auto route = routes_.find(taskId);
  if (route == routes_.end()) {
    NodeLog(task + ": unknown");
    return SetTaskFailure(response, kUnknownTaskCode,
                          "Unknown task " + std::to_string(taskId) + ".");
  }
  // Operator-only routes need an operator principal, while other routes accept either kind.
  if (route->second.Access == TTaskAccess::Operator && !principal->Operator) {
    NodeLog(task + ": operators only");
    return SetTaskFailure(response, kAccessDeniedCode, "Access denied.");
  }
  TTaskRequest run{
      taskId, request, principal->UserId, peer, principal->Operator, principal->ConnectionId};
  try {
    route->second.Handler->Execute(run, response);
  } catch (const std::exception& e) {
    // The handler may have half-filled the response before throwing, so it is cleared before the
    // failure is written.
    response.Clear();
    SetTaskFailure(response, kTaskFailedCode, std::string("Task failed: ") + e.what());
  }
  // Failures that the handler reports itself are logged too, with the error text cut to 200
  // characters.
  if (!response.GetBooleanGoods("ProcessResult")) {
    NodeLog(task + ": " + response.GetDecryptedGoods("ErrorCode") + " " +
            response.GetDecryptedGoods("ErrorText").substr(0, 200));
  }
}

std::string TTaskDispatcher::Answer(const std::string& image, const std::string& peer) {
  TKvParcel request, response;
  request.SetCipherKey(node_.Settings().TransferKey);
  response.SetCipherKey(node_.Settings().TransferKey);
  // An image that parses but holds no goods counts as malformed.
  const bool loaded = request.LoadFromBuffer(image) && request.GoodsCount() > 0;
  if (!loaded || ShortDecryptedGoods(request, "SystemFlag") != "Task_Request") {
    NodeLog("task " + peer + ": refused a malformed request");
    SetTaskFailure(response, kBadRequestCode, "Not a task request.");
  } else {
    Dispatch(request, response, peer);
  }
  std::string packet;
  // An answer over kMaxAnswer (8 MiB) is replaced by a short failure answer. If even that cannot
  // be saved, a packet is built around eight NUL bytes.
  if (response.SaveToPacket(packet) && packet.size() <= kMaxAnswer) return packet;
  NodeLog("task " + peer + ": answer too large");
  response.Clear();
  SetTaskFailure(response, kTaskFailedCode, "The answer is too large.");
  if (!response.SaveToPacket(packet)) packet = BuildPacket(std::string(8, '\0'));
  return packet;
}

}  // namespace ferrolin
