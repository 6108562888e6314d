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
#include "node/NodeServices.h"
#include "node/NodeSettings.h"

namespace ferrolin {

// Task ids the node answers itself.
inline constexpr int kAddressingTaskId = 1;
inline constexpr int kSetStrPropTaskId = 116;
inline constexpr int kClearStrPropTaskId = 123;
inline constexpr int kSetRoleIdTaskId = 150;
inline constexpr int kClearRoleIdTaskId = 153;
// The operator's push (ferrolin-node push): administrator credentials required.
inline constexpr int kPushNoticeTaskId = 9022;

// Error codes of the node's own task answers.
inline constexpr const char* kBadRequestCode = "0900001";
inline constexpr const char* kAccessDeniedCode = "0900002";
inline constexpr const char* kUnknownTaskCode = "0900003";
inline constexpr const char* kTaskFailedCode = "0900004";
inline constexpr const char* kNoConnectionCode = "0900005";
inline constexpr const char* kThrottledCode = "0900006";
inline constexpr const char* kThrottledText = "Too many failed sign-ins; try again later.";
inline constexpr const char* kBusyCode = "0900007";

// Cipher text longer than this is not deciphered for a short field (flags, ids, passwords).
inline constexpr std::size_t kMaxShortCipherText = 1024;

// The deciphered text of a short field; empty when its cipher text is longer, so that no large
// field costs deciphering.
std::string ShortDecryptedGoods(TKvParcel& p, const std::string& name);

// "NodeId TAB NodeName TAB NodeType TAB Address TAB MsgPort TAB TaskPort CR" for this node, and the
// matching PortList record.
std::string NodeListText(const TNodeSettings& settings);
std::string PortListText();
std::string BalanceListText(const TNodeSettings& settings, double load);

// ResponseId 9999: sent unprompted on accept and as the answer to an address query.
void FillConnectionNotice(TKvParcel& p, const TNodeSettings& settings, std::int64_t connectionId,
                          std::int64_t publicSessionId);
// ResponseId 1.
void FillLoginAnswer(TKvParcel& p, const TNodeSettings& settings, const std::string& userId,
                     std::int64_t sessionId, std::int64_t publicSessionId);
void FillLoginRefusal(TKvParcel& p, const std::string& reason);
// ResponseId 2.
void FillHeartbeatAnswer(TKvParcel& p, const TNodeSettings& settings, bool ok,
                         std::int64_t publicSessionId);
// ResponseId 8888.
void FillBalanceAnswer(TKvParcel& p, const TNodeSettings& settings, double load);
// ResponseId 22 or 25 with the four wide-string goods.
void FillNotice(TKvParcel& p, const TNotice& notice);

// Checks a sign-in request (RequestId 1) against the users; returns the refusal reason or empty.
std::string CheckLogin(TKvParcel& request, const TNodeSettings& settings);

// Where the root addressing sends a client: a node of the cluster.
struct TNodePlace {
  std::string Address;
  int MessagePort = 0;
  int TaskPort = 0;
};

// Whether an addressing request names the user node id where that is not the root's: then any
// node of a cluster may serve it. Clients take the root's own address for the root id, so the
// root id is always answered with this node.
bool AddressesAnyNode(TKvParcel& request, const TNodeSettings& settings);

// Answers an addressing request (TaskId 1) for this node's ids, with this node's place or
// another's.
void AnswerAddressing(TKvParcel& request, TKvParcel& response, const TNodeSettings& settings,
                      const std::optional<TNodePlace>& place = std::nullopt);

}  // namespace ferrolin
