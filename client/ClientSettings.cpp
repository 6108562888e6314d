/*
 * Reads the client's peer settings from an INI object into plain structs. ReadHosts fills the
 * seven web-site hosts from [hosts], and ReadServerSettings fills the node's address, id and three
 * ports from [server]; each key falls back to its default when absent.
 */
#include "client/ClientSettings.h"

#include <charconv>

namespace ferrolin {

THosts ReadHosts(const TIniFile& settings) {
  const auto host = [&](const char* key, const char* loopback) {
    return QString::fromStdString(settings.ReadString("hosts", key, loopback));
  };
  return {host("portal", "127.0.0.1:8360"),  host("forum", "127.0.0.1:8361"),
          host("product", "127.0.0.1:8362"), host("site", "127.0.0.1:8363"),
          host("webchat", "127.0.0.1:8364"), host("route", "127.0.0.1:8365"),
          host("geo", "127.0.0.1:8366")};
}

TServerSettings ReadServerSettings(const TIniFile& settings) {
  // A value that is not a whole number is handed on as 0, which the connection refuses as a port.
  const auto number = [&](const char* key, int def) {
    const std::string text = settings.ReadString("server", key, std::to_string(def));
    int value = 0;
    // A port counts only when the whole text parses: "5880" gives 5880, "58x0" stops at the "x" so
    // end falls short and gives 0, and an empty text is an error and gives 0.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
  };
  TServerSettings server;
  server.Address = settings.ReadString("server", "address", "127.0.0.1");
  server.UserNodeId = settings.ReadString("server", "user_node_id", server.UserNodeId);
  server.AddressingPort = number("addressing_port", server.AddressingPort);
  server.MessagePort = number("message_port", server.MessagePort);
  server.TaskPort = number("task_port", server.TaskPort);
  return server;
}

}  // namespace ferrolin
