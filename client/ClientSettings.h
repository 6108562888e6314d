// The client's settings from confing.ini that say where its peers are: the outside web sites and
// the middleware node.
#pragma once

#include <QString>
#include <string>

#include "middleware/protocol/ClientDefaults.h"
#include "platform/IniFile.h"

namespace ferrolin {

// The hosts ("host" or "host:port") of the outside web sites, from section [hosts] of confing.ini.
// They default to loopback, so one machine can run the whole system:
//   portal=127.0.0.1:8360  forum=127.0.0.1:8361  product=127.0.0.1:8362  site=127.0.0.1:8363
//   webchat=127.0.0.1:8364 route=127.0.0.1:8365  geo=127.0.0.1:8366
struct THosts {
  QString Portal;   // the freight portal: every tab's page
  QString Forum;    // the maker's forum
  QString Product;  // the product's web site
  QString Site;     // the maker's main web site
  QString WebChat;  // the outside web-chat service
  QString Route;    // the outside routing service
  QString Geo;      // the outside IP geolocation service
};
THosts ReadHosts(const TIniFile& settings);

// Where the client finds its middleware node, from section [server] of confing.ini (defaults:
// address=127.0.0.1 addressing_port=5880 message_port=5882 task_port=5881 user_node_id=china).
// The address is the root's; it serves as the user node's too while the user node id is the
// root's ("china"), otherwise the root's addressing names the user node.
struct TServerSettings {
  std::string Address;
  std::string UserNodeId = kRootNodeId;
  int AddressingPort = kAddressingPort;
  int MessagePort = kMessagePort;
  int TaskPort = kTaskPort;
};
TServerSettings ReadServerSettings(const TIniFile& settings);

}  // namespace ferrolin
