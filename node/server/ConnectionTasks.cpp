// The tasks the node answers from its own connection table: string property and role id of a
// message connection, and the operator's push of a notice.
#include "node/core/NodeProtocol.h"
#include "node/core/NodeServices.h"
#include "node/core/SignInThrottle.h"
#include "node/core/TaskHandler.h"

namespace ferrolin {
namespace {

class TConnectionPropertyTasks final : public TTaskHandler {
 public:
  explicit TConnectionPropertyTasks(TConnectionTable& connections) : connections_(connections) {}

  void Execute(TTaskRequest& request, TKvParcel& response) override {
    const std::int64_t connectionId = request.Parcel.GetInt64Goods("ConnectionId");
    const auto record = connections_.Find(connectionId);
    // Another address's connection is answered as if there were none: nothing to probe for.
    if (!record || !SameAddress(*record, request)) {
      return SetTaskFailure(response, kNoConnectionCode,
                            "No connection " + std::to_string(connectionId) + " on this node.");
    }
    if (!MayChange(request, connectionId, *record)) {
      return SetTaskFailure(response, kAccessDeniedCode,
                            "Connection " + std::to_string(connectionId) + " is not yours.");
    }
    bool found = false;
    switch (request.TaskId) {
      case TTaskId::SetConnectionStrProp:
        found = connections_.SetStrProp(connectionId, request.Parcel.GetStringGoods("StrProp"));
        break;
      case TTaskId::ClearConnectionStrProp:
        found = connections_.SetStrProp(connectionId, "");
        break;
      case TTaskId::SetConnectionRoleId:
        found = connections_.SetRoleId(connectionId, request.Parcel.GetStringGoods("RoleId"));
        break;
      case TTaskId::ClearConnectionRoleId:
        found = connections_.SetRoleId(connectionId, "");
        break;
      default:
        break;
    }
    if (!found) {
      SetTaskFailure(response, kNoConnectionCode,
                     "No connection " + std::to_string(connectionId) + " on this node.");
      return;
    }
    response.PutBooleanGoods("ProcessResult", true);
  }

 private:
  // A client's tasks come from where its message channel does (a desktop client's connection
  // and task sockets leave through the same address); the operator acts from anywhere.
  static bool SameAddress(const TConnectionRecord& record, const TTaskRequest& request) {
    return request.Operator || AddressGroup(AddressOfPeer(record.PeerAddress)) ==
                                   AddressGroup(AddressOfPeer(request.PeerAddress));
  }

  // A session changes its own connection only; anonymous client credentials, a connection that
  // has not signed in; the operator, any.
  static bool MayChange(const TTaskRequest& request, std::int64_t connectionId,
                        const TConnectionRecord& record) {
    if (request.Operator) return true;
    if (request.SessionConnectionId != 0) return request.SessionConnectionId == connectionId;
    return record.UserId.empty();
  }

  TConnectionTable& connections_;
};

// Goods: optional string ToStrProp (present: StrPropConnectionsMessage to that string property,
// else AllConnectionsMessage to all),
// and the wide strings title, title_url, nr, nr_url. Answer: integer Delivered.
class TPushNoticeTask final : public TTaskHandler {
 public:
  explicit TPushNoticeTask(TNodeServices& node) : node_(node) {}

  void Execute(TTaskRequest& request, TKvParcel& response) override {
    TKvParcel& p = request.Parcel;
    TNotice notice;
    if (p.GoodsExists("ToStrProp")) {
      notice.ResponseId = TResponseId::StrPropConnectionsMessage;
      notice.ToStrProp = p.GetStringGoods("ToStrProp");
    }
    notice.FromUserId = request.UserId + "@" + node_.Settings().UserNodeId;
    notice.Title = p.GetWideStringGoods("title");
    notice.TitleUrl = p.GetWideStringGoods("title_url");
    notice.Nr = p.GetWideStringGoods("nr");
    notice.NrUrl = p.GetWideStringGoods("nr_url");
    const int delivered = node_.PushNotice(notice);
    if (delivered < 0) {
      return SetTaskFailure(response, kTaskFailedCode,
                            "The notice could not be handed to the other nodes.");
    }
    response.PutBooleanGoods("ProcessResult", true);
    response.PutIntegerGoods("Delivered", delivered);
  }

 private:
  TNodeServices& node_;
};

const TTaskHandlerRegistration kConnectionPropertyTasks(
    {TTaskId::SetConnectionStrProp, TTaskId::ClearConnectionStrProp, TTaskId::SetConnectionRoleId,
     TTaskId::ClearConnectionRoleId},
    [](TNodeServices& node) {
      return std::make_shared<TConnectionPropertyTasks>(node.Connections());
    },
    TTaskAccess::Client);

const TTaskHandlerRegistration kPushNoticeTask({TTaskId::PushNotice}, [](TNodeServices& node) {
  return std::make_shared<TPushNoticeTask>(node);
});

}  // namespace
}  // namespace ferrolin
