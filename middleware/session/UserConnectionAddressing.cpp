// TUserConnection: the node list, the balance list and addressing a node.

#include <algorithm>
#include <cstdlib>

#include "middleware/formats/KvCommon.h"
#include "middleware/session/TaskThreadUnit.h"
#include "middleware/session/UserConnection.h"
#include "middleware/session/UserConnectionShared.h"
#include "platform/HostLookup.h"

namespace ferrolin {

using namespace user_connection;

namespace {

using namespace std::chrono_literals;

constexpr int kDefaultWebPort = 1880;
constexpr int kDefaultWsPort = 1881;
constexpr int kAddressingTimeout = 45;

// Decimal integer as the lists carry them: optional blanks and sign, digits, nothing after.
bool ToInt(const std::string& text, int& value) {
  // Trims first, then parses base 10: " -12 " gives -12, while "12x" stops with end at 'x' and
  // fails, as does a value outside the 32-bit range. On failure `value` keeps what it held.
  const std::string trimmed = TrimText(text);
  if (trimmed.empty()) return false;
  char* end = nullptr;
  const long parsed = std::strtol(trimmed.c_str(), &end, 10);
  if (*end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX) return false;
  value = static_cast<int>(parsed);
  return true;
}

// strtod writes `value` before the trailing-text check, so a rejected text such as "1.5x" still
// overwrites it with 1.5 and returns false.
bool ToDouble(const std::string& text, double& value) {
  const std::string trimmed = TrimText(text);
  if (trimmed.empty()) return false;
  char* end = nullptr;
  value = std::strtod(trimmed.c_str(), &end);
  return *end == '\0';
}

// Splits `text` into its CR-terminated records; text after the last CR is no record.
std::vector<std::string> Records(const std::string& text) {
  // Empty records between consecutive CRs are kept: "a\r\rb\r" gives {"a", "", "b"}, while "a\rb"
  // gives only {"a"}.
  std::vector<std::string> records;
  std::size_t start = 0;
  for (std::size_t cr; (cr = text.find('\r', start)) != std::string::npos; start = cr + 1) {
    records.push_back(text.substr(start, cr - start));
  }
  return records;
}

// The first `count` - 1 TAB-separated fields, then everything after as the last one.
std::vector<std::string> Fields(const std::string& record, std::size_t count) {
  // With count 3, "a\tb\tc\td" gives {"a", "b", "c\td"}; a record with too few tabs is padded by
  // resize, so "a" gives {"a", "", ""}, and an empty numeric field then fails ToInt.
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (fields.size() + 1 < count) {
    const std::size_t tab = record.find('\t', start);
    if (tab == std::string::npos) break;
    fields.push_back(record.substr(start, tab - start));
    start = tab + 1;
  }
  fields.push_back(record.substr(start));
  fields.resize(count);
  return fields;
}

}  // namespace

// ---- Node list and balance list ----

void TUserConnection::UpdateNodeList(const std::string& node_list, const std::string& port_list) {
  // A node list without any CR holds no record, so the cache is left as it is.
  if (node_list.find('\r') == std::string::npos) return;
  const auto nodes = Records(node_list);
  const auto ports = Records(port_list);
  // New entries, and entries whose address changed, get an AddressedTime one day in the past.
  const auto day_ago = std::chrono::system_clock::now() - 24h;
  std::lock_guard lock(node_cache_mutex_);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Node record fields, in order: id, name, type, address, message port, task port.
    const auto f = Fields(nodes[i], 6);
    TNodeAddressRecord n;
    n.NodeId = f[0];
    n.NodeName = f[1];
    n.NodeAddress = f[3];
    if (!ToInt(f[2], n.NodeType) || !ToInt(f[4], n.NodeMsgPort) || !ToInt(f[5], n.NodeTaskPort)) {
      // Records before the failing one stay applied; the lock is released on return.
      return;  // a record that does not convert ends the update
    }
    n.NodeWebPort = kDefaultWebPort;
    n.NodeWsPort = kDefaultWsPort;
    // The port list is matched to the node list by position; a node with no port record keeps 1880
    // and 1881.
    if (i < ports.size()) {
      const auto p = Fields(ports[i], 2);
      if (!ToInt(p[0], n.NodeWebPort) || !ToInt(p[1], n.NodeWsPort)) return;
    }
    auto it =
        std::find_if(node_cache_.begin(), node_cache_.end(),
                     [&](const TNodeAddressRecord& r) { return SameText(r.NodeId, n.NodeId); });
    if (it == node_cache_.end()) {
      n.AddressedTime = day_ago;
      node_cache_.push_back(n);
      continue;
    }
    it->NodeName = n.NodeName;
    it->NodeType = n.NodeType;
    it->NodeMsgPort = n.NodeMsgPort;
    it->NodeTaskPort = n.NodeTaskPort;
    it->NodeWebPort = n.NodeWebPort;
    it->NodeWsPort = n.NodeWsPort;
    // Only a changed address resets the addressed result; the same address keeps AddressedAddress
    // and AddressedTime as they were.
    if (!SameText(it->NodeAddress, n.NodeAddress)) {
      it->NodeAddress = n.NodeAddress;
      it->AddressedAddress = "0.0.0.0";
      it->AddressedTime = day_ago;
    }
  }
}

void TUserConnection::UpdateBalanceList(const std::string& text) {
  // Without a CR the old balance list stays; otherwise it is emptied first, so a bad record leaves
  // only the records before it.
  if (text.find('\r') == std::string::npos) return;
  std::lock_guard lock(balance_mutex_);
  balance_list_.clear();
  for (const auto& record : Records(text)) {
    // Fields, in order: id, address, message port, task port, two reserved integers, load, and the
    // last string, which takes the rest of the record.
    const auto f = Fields(record, 8);
    TLoadNodeRecord r;
    r.NodeId = f[0];
    r.NodeAddress = f[1];
    r.CKLBString = f[7];
    if (!ToInt(f[2], r.NodeMsgPort) || !ToInt(f[3], r.NodeTaskPort) || !ToInt(f[4], r.Reserved1) ||
        !ToInt(f[5], r.Reserved2) || !ToDouble(f[6], r.Load)) {
      return;
    }
    balance_list_.push_back(r);
  }
}

std::vector<TNodeAddressRecord> TUserConnection::NodeCache() const {
  // Returns a copy made under the lock, so callers read it without holding the mutex.
  std::lock_guard lock(node_cache_mutex_);
  return node_cache_;
}

std::vector<TLoadNodeRecord> TUserConnection::BalanceList() const {
  std::lock_guard lock(balance_mutex_);
  return balance_list_;
}

// ---- Addressing ----

bool TUserConnection::AddressNode(const std::string& node_id, TNodeLocation& location) {
  try {
    TKvParcel parcel;
    parcel.SetCipherKey(TransferKey());
    parcel.PutEncryptedGoods("SystemFlag", "Addressing_Request");
    parcel.PutIntegerGoods("TaskId", ToWire(TTaskId::Addressing));
    parcel.PutEncryptedGoods("NodeId", node_id);
    std::string packet;
    // The packet is built once and the same bytes are sent to the standby root.
    if (!parcel.SaveToPacket(packet)) return false;
    const std::string root = RootNodeAddress();
    std::string target = root;
    // If the root's host name cannot be resolved, this returns false without trying the standby
    // root.
    if (!IsIPv4Text(root) && !ResolveHostAddress(root, target)) return false;
    std::string answer;
    bool committed =
        CommitTaskTo(target, root_node_addressing_port_, packet, answer, kAddressingTimeout);
    const std::string standby = StandbyRootNodeAddress();
    // The standby root is tried only when the first exchange failed and a standby address is set.
    if (!committed && !standby.empty()) {
      std::string standby_target = standby;
      if (IsIPv4Text(standby) || ResolveHostAddress(standby, standby_target)) {
        committed = CommitTaskTo(standby_target, standby_root_node_addressing_port_, packet, answer,
                                 kAddressingTimeout);
      }
    }
    {
      std::lock_guard lock(state_mutex_);
      // Stored even when the exchange failed, so LastResponse shows the latest answer, possibly
      // empty.
      last_response_ = answer;
    }
    parcel.Clear();
    if (!parcel.LoadFromBuffer(answer) || parcel.GoodsCount() == 0 ||
        !parcel.GetBooleanGoods("ProcessResult")) {
      return false;
    }
    location.Address =
        SameText(node_id, RootNodeId()) ? RootNodeAddress() : parcel.GetDecryptedGoods("IPAddress");
    location.MsgPort = parcel.GetIntegerGoods("MessagePort");
    location.TaskPort = parcel.GetIntegerGoods("TaskPort");
    location.WebPort =
        parcel.GoodsExists("WebPort") ? parcel.GetIntegerGoods("WebPort") : kDefaultWebPort;
    location.WsPort =
        parcel.GoodsExists("WsPort") ? parcel.GetIntegerGoods("WsPort") : kDefaultWsPort;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TUserConnection::LocateNode(const std::string& node_id, TNodeLocation& location) {
  // Reset first, so every false return leaves the default location.
  location = TNodeLocation{};
  if (SameText(node_id, UserNodeId())) {
    // The user node is answered from connection state, using ConnectAddress with this connection's
    // ports.
    if (!connected_ && IsBlankOrAny(UserNodeAddress())) return false;
    location = {ConnectAddress(), user_node_msg_port_, user_node_task_port_, this_web_port_,
                this_ws_port_};
    return true;
  }
  const std::string root_id = RootNodeId();
  if (SameText(node_id, root_id)) {
    const std::string root = RootNodeAddress();
    if (IsBlankOrAny(root)) return false;
    std::string address = root;
    if (!IsIPv4Text(root) && !ResolveHostAddress(root, address)) return false;
    // The root gets the user node's message and task ports, with the root's web ports from
    // run-time state.
    location = {address, user_node_msg_port_, user_node_task_port_, root_web_port_, root_ws_port_};
    return true;
  }
  const std::size_t hash = node_id.find('#');
  // Other ids must look like "name#rootid", with a non-empty name: with root "R", "n1#R" passes
  // but "#R" and "n1#X" fail. The split is at the first '#', so "a#b#R" compares "b#R".
  if (hash == std::string::npos || hash == 0 || !SameText(node_id.substr(hash + 1), root_id)) {
    return false;
  }
  // The cache stays locked through a whole addressing exchange.
  std::lock_guard lock(node_cache_mutex_);
  auto it = std::find_if(node_cache_.begin(), node_cache_.end(),
                         [&](const TNodeAddressRecord& r) { return SameText(r.NodeId, node_id); });
  if (it != node_cache_.end()) {
    std::string address = it->NodeAddress;
    // A cached NodeAddress that is IPv4 text or resolves is answered without asking the root.
    if (IsIPv4Text(address) ||
        (!IsBlankOrAny(address) && ResolveHostAddress(it->NodeAddress, address))) {
      location = {address, it->NodeMsgPort, it->NodeTaskPort, it->NodeWebPort, it->NodeWsPort};
      return true;
    }
  }
  TNodeLocation answer;
  // AddressNode takes the props and state locks, not the cache lock, so it runs while the cache
  // stays locked.
  if (!AddressNode(node_id, answer)) return false;
  if (it == node_cache_.end()) {
    // A node the list never named gets a new entry holding only its id.
    node_cache_.push_back({});
    it = std::prev(node_cache_.end());
    it->NodeId = node_id;
  }
  // The answer goes to AddressedAddress, stamped with the current time; NodeAddress stays as the
  // node list gave it.
  it->AddressedAddress = answer.Address;
  it->NodeMsgPort = answer.MsgPort;
  it->NodeTaskPort = answer.TaskPort;
  it->NodeWebPort = answer.WebPort;
  it->NodeWsPort = answer.WsPort;
  it->AddressedTime = std::chrono::system_clock::now();
  location = answer;
  return true;
}

}  // namespace ferrolin
