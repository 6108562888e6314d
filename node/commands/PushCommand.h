// `ferrolin-node push`: an operator hands a running node a notice to push, as a task on the node's
// task port signed with the first operator of the node's settings.
//
// Any thread; blocks for at most a few seconds.
#pragma once

#include <string>
#include <vector>

#include "node/core/NodeServices.h"
#include "node/core/NodeSettings.h"

namespace ferrolin {

// One request packet out, one response image back, on a fresh connection. Returns an error text, or
// empty with the image in `image`.
std::string ExchangeOnce(const std::string& address, int port, const std::string& packet,
                         int timeoutSeconds, std::string& image);

// Sends `notice` (with ToStrProp when `notice.ResponseId` is StrPropConnectionsMessage). Returns an
// error text, or empty with the number of connections reached in `delivered`.
std::string SendPushRequest(const TNodeSettings& settings, const TNotice& notice, int& delivered);

// The whole subcommand: `args` after "push". Returns the exit code; messages go to stdout/stderr.
int RunPushCommand(const std::vector<std::string>& args);

}  // namespace ferrolin
