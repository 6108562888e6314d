/*
 * Fills the node's answer parcels and checks incoming sign-in and addressing requests, using only
 * the node settings and the parcels passed in. Every filler starts with ResponseId and
 * ProcessResult. The port goods and the node-list goods are shared through PutPorts and
 * PutNodeList. Short encrypted fields are read through ShortDecryptedGoods, which caps how much
 * cipher text gets deciphered. Node ids are compared case-insensitively.
 */
#include "node/core/NodeProtocol.h"

#include <strings.h>

#include <cstdio>

#include "node/core/VerifyId.h"

namespace ferrolin {
namespace {

// Fixed web and WebSocket ports. Every answer gives them both as the root's ports and as this
// node's.
constexpr int kWebPort = 1880;
constexpr int kWsPort = 1881;

void PutPorts(TKvParcel& p) {
  p.PutIntegerGoods("RootWebPort", kWebPort);
  p.PutIntegerGoods("RootWsPort", kWsPort);
  p.PutIntegerGoods("ThisWebPort", kWebPort);
  p.PutIntegerGoods("ThisWsPort", kWsPort);
}

void PutNodeList(TKvParcel& p, const TNodeSettings& settings) {
  p.PutBinaryGoods("NodeList", NodeListText(settings));
  p.PutBinaryGoods("PortList", PortListText());
}

bool SameId(const std::string& a, const std::string& b) {
  // An ASCII case-insensitive match, so "NODE1" equals "node1".
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

std::string ShortDecryptedGoods(TKvParcel& p, const std::string& name) {
  // The length is checked on the stored cipher text before any deciphering. A longer field reads
  // as empty, so it can match no node id.
  if (p.GetStringGoods(name).size() > kMaxShortCipherText) return {};
  return p.GetDecryptedGoods(name);
}

std::string NodeListText(const TNodeSettings& settings) {
  return settings.UserNodeId + "\t" + settings.NodeName + "\t1\t" + settings.PublicAddress() +
         "\t" + std::to_string(settings.MessagePort) + "\t" + std::to_string(settings.TaskPort) +
         "\r";
}

std::string PortListText() {
  return std::to_string(kWebPort) + "\t" + std::to_string(kWsPort) + "\r";
}

std::string BalanceListText(const TNodeSettings& settings, double load) {
  char loadText[32];
  // The load has two decimals, so 0.456 becomes "0.46". The record keeps two zero fields and ends
  // with a tab before CR.
  std::snprintf(loadText, sizeof loadText, "%.2f", load);
  return settings.UserNodeId + "\t" + settings.PublicAddress() + "\t" +
         std::to_string(settings.MessagePort) + "\t" + std::to_string(settings.TaskPort) +
         "\t0\t0\t" + loadText + "\t\r";
}

void FillConnectionNotice(TKvParcel& p, const TNodeSettings& settings, std::int64_t connectionId,
                          std::int64_t publicSessionId) {
  p.PutIntegerGoods("ResponseId", ToWire(TResponseId::ConnectionNotice));
  p.PutBooleanGoods("ProcessResult", true);
  p.PutInt64Goods("ConnectionId", connectionId);
  // The decimal connection id is encoded with the transfer key, using the low byte of id * 37 as
  // the extra byte. For id 10 that is 370 mod 256 = 114.
  p.PutStringGoods(
      "ConnectionVerifyId",
      EncodeKeyedHex(settings.TransferKey, std::to_string(connectionId),
                     static_cast<unsigned char>(static_cast<std::uint64_t>(connectionId) * 37)));
  // PublicSessionId is left out when it is zero.
  if (publicSessionId != 0) p.PutInt64Goods("PublicSessionId", publicSessionId);
  PutPorts(p);
  PutNodeList(p, settings);
  p.PutStringGoods("CompressMode", settings.CompressMode);
}

void FillLoginAnswer(TKvParcel& p, const TNodeSettings& settings, const std::string& userId,
                     std::int64_t sessionId, std::int64_t publicSessionId) {
  p.PutIntegerGoods("ResponseId", ToWire(TResponseId::LoginAnswer));
  p.PutBooleanGoods("ProcessResult", true);
  p.PutInt64Goods("SessionId", sessionId);
  p.PutInt64Goods("PublicSessionId", publicSessionId);
  p.PutEncryptedGoods("UserName", userId);
  // The attribute and description are always sent empty, and the user type as 0.
  p.PutEncryptedGoods("UserAttr", "");
  p.PutEncryptedGoods("UserDesc", "");
  p.PutIntegerGoods("UserType", 0);
  PutPorts(p);
  PutNodeList(p, settings);
}

void FillLoginRefusal(TKvParcel& p, const std::string& reason) {
  p.PutIntegerGoods("ResponseId", ToWire(TResponseId::LoginAnswer));
  p.PutBooleanGoods("ProcessResult", false);
  p.PutEncryptedGoods("FailReason", reason);
}

void FillHeartbeatAnswer(TKvParcel& p, const TNodeSettings& settings, bool ok,
                         std::int64_t publicSessionId) {
  p.PutIntegerGoods("ResponseId", ToWire(TResponseId::HeartbeatAnswer));
  p.PutBooleanGoods("ProcessResult", ok);
  // A failed heartbeat carries only the ResponseId and the false result.
  if (!ok) return;
  p.PutInt64Goods("PublicSessionId", publicSessionId);
  PutNodeList(p, settings);
}

void FillBalanceAnswer(TKvParcel& p, const TNodeSettings& settings, double load) {
  p.PutIntegerGoods("ResponseId", ToWire(TResponseId::BalanceAnswer));
  p.PutBooleanGoods("ProcessResult", true);
  p.PutBinaryGoods("BalanceNodeList", BalanceListText(settings, load));
}

void FillNotice(TKvParcel& p, const TNotice& notice) {
  p.PutIntegerGoods("ResponseId", ToWire(notice.ResponseId));
  p.PutEncryptedGoods("FromUserId", notice.FromUserId);
  p.PutWideStringGoods("title", notice.Title);
  p.PutWideStringGoods("title_url", notice.TitleUrl);
  p.PutWideStringGoods("nr", notice.Nr);
  p.PutWideStringGoods("nr_url", notice.NrUrl);
}

std::string CheckLogin(TKvParcel& request, const TNodeSettings& settings) {
  const std::string userId = ShortDecryptedGoods(request, "UserId");
  const std::string password = ShortDecryptedGoods(request, "UserPassword");
  const std::string nodeId = ShortDecryptedGoods(request, "NodeId");
  // The user id is looked up without regard to case, while the password must match exactly. An
  // unknown user and a wrong password get the same text, and both are reported before a node-id
  // mismatch.
  const auto expected = settings.PasswordOf(userId);
  if (!expected || *expected != password) return "Invalid user id or password.";
  if (!SameId(nodeId, settings.UserNodeId)) return "Unknown node id: " + nodeId + ".";
  return {};
}

bool AddressesAnyNode(TKvParcel& request, const TNodeSettings& settings) {
  const std::string nodeId = ShortDecryptedGoods(request, "NodeId");
  // True only for the user node id. If the settings give the same value for both ids, this is
  // always false.
  return SameId(nodeId, settings.UserNodeId) && !SameId(nodeId, settings.RootNodeId);
}

void AnswerAddressing(TKvParcel& request, TKvParcel& response, const TNodeSettings& settings,
                      const std::optional<TNodePlace>& place) {
  const std::string nodeId = ShortDecryptedGoods(request, "NodeId");
  // Either of this node's ids is accepted. Any other id gets the bad-request code and names the id
  // it got.
  if (!SameId(nodeId, settings.UserNodeId) && !SameId(nodeId, settings.RootNodeId)) {
    response.PutBooleanGoods("ProcessResult", false);
    response.PutEncryptedGoods("ErrorCode", kBadRequestCode);
    response.PutEncryptedGoods("ErrorText", "Unknown node id: " + nodeId + ".");
    return;
  }
  response.PutBooleanGoods("ProcessResult", true);
  // The address and the two ports come from the given place, or else from this node. The web ports
  // are always the fixed ones.
  response.PutEncryptedGoods("IPAddress", place ? place->Address : settings.PublicAddress());
  response.PutIntegerGoods("MessagePort", place ? place->MessagePort : settings.MessagePort);
  response.PutIntegerGoods("TaskPort", place ? place->TaskPort : settings.TaskPort);
  response.PutIntegerGoods("WebPort", kWebPort);
  response.PutIntegerGoods("WsPort", kWsPort);
}

}  // namespace ferrolin
