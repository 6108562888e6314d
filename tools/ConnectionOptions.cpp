#include "tools/ConnectionOptions.h"

#include <charconv>

#include "middleware/session/UserConnection.h"

namespace ferrolin::kv {
namespace {

bool ParsePort(const std::string& text, int& port) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
    return false;
  }
  port = value;
  return true;
}

}  // namespace

const char* const kConnectionOptionsUsage =
    "  --server ADDR  --addressing-port N  --message-port N  --task-port N\n"
    "  --node-id ID  --user ID  --password TEXT  --key TEXT\n";

std::string ParseConnectionOptions(const TArgs& args, TConnectionOptions& options, TArgs& rest) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::size_t eq = args[i].find('=');
    const std::string name = args[i].substr(0, eq);
    std::string* text = nullptr;
    int* port = nullptr;
    if (name == "--server") text = &options.Server;
    if (name == "--node-id") text = &options.NodeId;
    if (name == "--user") text = &options.User;
    if (name == "--password") text = &options.Password;
    if (name == "--key") text = &options.Key;
    if (name == "--addressing-port") port = &options.AddressingPort;
    if (name == "--message-port") port = &options.MessagePort;
    if (name == "--task-port") port = &options.TaskPort;
    if (!text && !port) {
      rest.push_back(args[i]);
      continue;
    }
    std::string value;
    if (eq != std::string::npos) {
      value = args[i].substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return "option " + name + " needs a value";
    }
    if (text) {
      *text = value;
    } else if (!ParsePort(value, *port)) {
      return "bad port for " + name + ": '" + value + "'";
    }
  }
  return {};
}

void ApplyConnectionOptions(const TConnectionOptions& options, TUserConnection& connection) {
  connection.SetTransferKey(options.Key);
  connection.SetRootNodeId(options.NodeId);
  connection.SetRootNodeAddress(options.Server);
  connection.SetRootNodeAddressingPort(options.AddressingPort);
  connection.SetUserNodeId(options.NodeId);
  connection.SetUserNodeAddress(options.Server);
  connection.SetUserNodeMsgPort(options.MessagePort);
  connection.SetUserNodeTaskPort(options.TaskPort);
  connection.SetUserId(options.User);
  connection.SetUserPassword(options.Password);
  connection.SetBalanceQueryEnabled(true);
  connection.SetBalanceQueryInterval(60);
}

}  // namespace ferrolin::kv
