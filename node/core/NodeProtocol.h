// The parcels the node sends and the checks it applies to what it receives, apart from the socket
// handling (TNode) so that each can be read and tested on its own.
//
// Every function is pure apart from the parcel it fills; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "middleware/formats/KvParcel.h"
#include "middleware/protocol/ErrorCodes.h"
#include "middleware/protocol/WireIds.h"
#include "node/core/NodeServices.h"
#include "node/core/NodeSettings.h"

namespace ferrolin {

// The ErrorText of kThrottledCode, and the refusal reason of a throttled sign-in.
inline constexpr const char* kThrottledText = "Too many failed sign-ins; try again later.";

// Cipher text longer than this is not deciphered for a short field (flags, ids, passwords).
inline constexpr std::size_t kMaxShortCipherText = 1024;

// The parcel's integer goods "TaskId".
inline TTaskId TaskIdOf(const TKvParcel& p) {
  return static_cast<TTaskId>(p.GetIntegerGoods("TaskId"));
}

// The deciphered text of a short field; empty when its cipher text is longer, so that no large
// field costs deciphering.
std::string ShortDecryptedGoods(TKvParcel& p, const std::string& name);

// "NodeId TAB NodeName TAB NodeType TAB Address TAB MsgPort TAB TaskPort CR" for this node, and the
// matching PortList record.
std::string NodeListText(const TNodeSettings& settings);
std::string PortListText();
std::string BalanceListText(const TNodeSettings& settings, double load);

// ConnectionNotice: sent unprompted on accept and as the answer to an address query.
void FillConnectionNotice(TKvParcel& p, const TNodeSettings& settings, std::int64_t connectionId,
                          std::int64_t publicSessionId);
// LoginAnswer.
void FillLoginAnswer(TKvParcel& p, const TNodeSettings& settings, const std::string& userId,
                     std::int64_t sessionId, std::int64_t publicSessionId);
void FillLoginRefusal(TKvParcel& p, const std::string& reason);
// HeartbeatAnswer.
void FillHeartbeatAnswer(TKvParcel& p, const TNodeSettings& settings, bool ok,
                         std::int64_t publicSessionId);
// BalanceAnswer.
void FillBalanceAnswer(TKvParcel& p, const TNodeSettings& settings, double load);
// The notice's ResponseId with the four wide-string goods.
void FillNotice(TKvParcel& p, const TNotice& notice);

// Checks a sign-in request (TRequestId::Login) against the users; returns the refusal reason or
// empty.
std::string CheckLogin(TKvParcel& request, const TNodeSettings& settings);

// Where the root addressing sends a client: a node of the cluster.
struct TNodePlace {
  std::string Address;
  int MessagePort = 0;
  int TaskPort = 0;
};

// A node of the cluster as its peers see it: its name (its settings' node_name) and its live
// connections.
struct TNodeLoad {
  std::string Name;
  std::int64_t Connections = 0;
};

// Whether an addressing request names the user node id where that is not the root's: then any
// node of a cluster may serve it. Clients take the root's own address for the root id, so the
// root id is always answered with this node.
bool AddressesAnyNode(TKvParcel& request, const TNodeSettings& settings);

// Answers an addressing request (TTaskId::Addressing) for this node's ids, with this node's place
// or another's.
void AnswerAddressing(TKvParcel& request, TKvParcel& response, const TNodeSettings& settings,
                      const std::optional<TNodePlace>& place = std::nullopt);

}  // namespace ferrolin
