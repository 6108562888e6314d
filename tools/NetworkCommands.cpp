// The subcommands of ferrolin-kv that hold a session with a node over the message channel.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdint>
#include <iostream>

#include "middleware/protocol/WireIds.h"
#include "middleware/session/MsgReceiver.h"
#include "middleware/session/Reconnector.h"
#include "middleware/session/UserConnection.h"
#include "platform/MessageLoop.h"
#include "platform/SignalWatch.h"
#include "tools/CommandLine.h"
#include "tools/Commands.h"
#include "tools/ConnectionOptions.h"
#include "tools/StrictJson.h"

namespace ferrolin::kv {
namespace {

constexpr std::string_view kListenHelp =
    "Usage: ferrolin-kv listen [CONNECTION OPTIONS] [--str-prop CODE] [--role-id TEXT]\n"
    "                          [--retry-interval MS]\n"
    "Connects to the node, verifies it, signs in, sets the connection's string property and role\n"
    "id, then prints one JSON line per event (connected, signed_in, notice, disconnected,\n"
    "reconnected, ...) until it is stopped (SIGINT, SIGTERM). A lost session is restored every\n"
    "--retry-interval milliseconds (5000).\n\nConnection options (the client's values by "
    "default):\n";

// The names of the wide-string goods in index order.
std::vector<std::string> WideStringGoods(const TKvParcel& parcel) {
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < parcel.GoodsCount(); ++i) {
    TGoodsEntry goods = parcel.GoodsAt(i);
    // Goods of other types are left out of printed notices.
    if (goods.Type == gtWideString) names.push_back(std::move(goods.Name));
  }
  return names;
}

void PrintLine(const std::string& json) {
  // Flushes after every event so a program reading a pipe sees each line as it happens.
  std::cout << json << "\n" << std::flush;
}

// Builds the code and text members appended to failure events, taken from the connection's last
// error pair.
std::string ErrorFields(TUserConnection& connection) {
  std::u16string code, text;
  connection.TakeLastError(code, text);
  return ",\"code\":" + JsonQuote(code) + ",\"text\":" + JsonQuote(text);
}

// Owns one connection, the receiver that turns its notices into JSON lines, and the reconnector
// that restores it. The constructor wires all callbacks, and Begin and End are called around the
// message loop's Run.
class TListener {
 public:
  TListener(const TConnectionOptions& options, std::string strProp, std::string roleId,
            int retryInterval)
      : strProp_(std::move(strProp)), roleId_(std::move(roleId)) {
    ApplyConnectionOptions(options, connection_);
    connection_.OnDisconnect = [](TUserConnection&) { PrintLine("{\"event\":\"disconnected\"}"); };
    receiver_.SetUserConnection(&connection_);
    receiver_.SetTaskTimeout(60);
    HookNotices();
    reconnector_.SetUserConn(&connection_);
    reconnector_.SetRetryInterval(retryInterval);
    // After a reconnect, the properties are set again and the receiver reactivated through
    // TagAndReceive, as after the first connect.
    reconnector_.OnReconnectSuccess = [this](TReconnector&) {
      PrintLine("{\"event\":\"reconnected\",\"connection_id\":" +
                std::to_string(connection_.ConnectionId()) + "}");
      TagAndReceive();
    };
    reconnector_.OnReconnectFail = [this](TReconnector&) {
      PrintLine("{\"event\":\"reconnect_failed\"" + ErrorFields(connection_) + "}");
      // The receiver is switched off while no session exists; a later successful reconnect
      // switches it back on.
      receiver_.Deactivate();
    };
    reconnector_.OnReloginSuccess = [this](TReconnector&) { PrintSignedIn(); };
    reconnector_.OnReloginFail = [this](TReconnector&) {
      // A failed sign-in is reported only while the link is up; a failure caused by the link
      // dropping is left to the disconnect and reconnect events.
      if (connection_.Connected()) {
        PrintLine("{\"event\":\"sign_in_failed\"" + ErrorFields(connection_) + "}");
      }
    };
  }

  void Begin() {
    if (connection_.Connect()) {
      PrintLine("{\"event\":\"connected\",\"connection_id\":" +
                std::to_string(connection_.ConnectionId()) + "}");
      if (connection_.Login()) {
        PrintSignedIn();
      } else {
        PrintLine("{\"event\":\"sign_in_failed\"" + ErrorFields(connection_) + "}");
      }
      // Runs even when sign-in failed, so the properties and receiver are in place on the
      // connected link.
      TagAndReceive();
    } else {
      PrintLine("{\"event\":\"connect_failed\"" + ErrorFields(connection_) + "}");
    }
    // Started also after a failed first connect, so the reconnector keeps retrying at the chosen
    // interval.
    reconnector_.Start();
  }

  void End() {
    // The reconnector is stopped first so it cannot bring the session back while it is being torn
    // down. The properties are cleared only on a live connection.
    reconnector_.Stop();
    receiver_.Deactivate();
    if (connection_.Connected()) {
      connection_.ClearConnectionStrProp();
      connection_.ClearConnectionRoleId();
    }
    connection_.Disconnect();
  }

 private:
  void PrintSignedIn() {
    PrintLine("{\"event\":\"signed_in\",\"session_id\":" + std::to_string(connection_.SessionId()) +
              "}");
  }

  // As the client does after every connect: clear both properties and set them; the receiver goes
  // first here so that no notice arriving meanwhile is missed.
  void TagAndReceive() {
    receiver_.SetActive(true);
    connection_.ClearConnectionStrProp();
    connection_.ClearConnectionRoleId();
    if (!strProp_.empty()) connection_.SetConnectionStrProp(strProp_);
    if (!roleId_.empty()) connection_.SetConnectionRoleId(roleId_);
  }

  void HookNotices() {
    using R = TResponseId;
    // Covers the seven notice kinds. Each handler prints the kind's wire id, the sender and the
    // wide-string goods as one JSON object.
    const std::pair<TMsgReceiver::TMessageEvent*, R> events[] = {
        {&receiver_.OnOneUserMessage, R::OneUserMessage},
        {&receiver_.OnMultiUserMessage, R::MultiUserMessage},
        {&receiver_.OnAllConnectionsMessage, R::AllConnectionsMessage},
        {&receiver_.OnOneConnectionMessage, R::OneConnectionMessage},
        {&receiver_.OnIntPropConnectionsMessage, R::IntPropConnectionsMessage},
        {&receiver_.OnStrPropConnectionsMessage, R::StrPropConnectionsMessage},
        {&receiver_.OnRoleIdConnectionsMessage, R::RoleIdConnectionsMessage},
    };
    for (const auto& entry : events) {
      *entry.first = [responseId = entry.second](TKvParcel& parcel, const std::string& fromId) {
        std::string goods;
        for (const std::string& name : WideStringGoods(parcel)) {
          goods += (goods.empty() ? "" : ",") + JsonQuote(name) + ":" +
                   JsonQuote(parcel.GetWideStringGoods(name));
        }
        PrintLine("{\"event\":\"notice\",\"ResponseId\":" + std::to_string(ToWire(responseId)) +
                  ",\"sender\":" + JsonQuote(fromId) + ",\"goods\":{" + goods + "}}");
      };
    }
  }

  TUserConnection connection_;
  TMsgReceiver receiver_;
  TReconnector reconnector_;
  std::string strProp_, roleId_;
};

}  // namespace

int ListenCommand(const TArgs& args) {
  TConnectionOptions connection;
  TArgs rest;
  if (std::string error = ParseConnectionOptions(args, connection, rest); !error.empty()) {
    return UsageError("listen", error);
  }
  // Connection options are split off first; only the rest are checked against listen's own
  // options.
  const TOptions options(rest, {"--str-prop", "--role-id", "--retry-interval"}, {});
  if (options.Help()) return PrintHelp(std::string(kListenHelp) + kConnectionOptionsUsage);
  if (!options.Error().empty()) return UsageError("listen", options.Error());
  if (!options.Positional().empty())
    return UsageError("listen", "unexpected " + options.Positional()[0]);
  int retryInterval = 5000;
  // Only a positive decimal integer is accepted: "0", "-5" and "5s" are refused.
  if (const auto text = options.Value("--retry-interval")) {
    const auto [end, ec] =
        std::from_chars(text->data(), text->data() + text->size(), retryInterval);
    if (ec != std::errc() || end != text->data() + text->size() || retryInterval < 1) {
      return UsageError("listen", "bad --retry-interval '" + *text + "'");
    }
  }

  // The signals end the loop through one waiting thread; no other thread sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocking in this thread before the listener exists means threads started after this point
  // inherit the blocked mask, leaving SIGINT and SIGTERM to the signal watch.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const std::shared_ptr<MessageLoop> loop = MessageLoop::Current();
  const TSignalWatch quitter(signals, [loop](int) { loop->Quit(); });

  TListener listener(connection, options.Value("--str-prop").value_or(""),
                     options.Value("--role-id").value_or(""), retryInterval);
  listener.Begin();
  // Returns once a signal has made the watch call Quit; End then closes the session before the
  // final stopped line.
  loop->Run();
  listener.End();
  PrintLine("{\"event\":\"stopped\"}");
  return 0;
}

}  // namespace ferrolin::kv
