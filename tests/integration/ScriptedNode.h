// A scripted middleware node for the session tests: three loopback listeners (addressing, message,
// task port) served by one poll() thread, speaking packets, with knobs for the faults a test needs
// (a wrong verify id, a refused login, silence, raw answers) and a record of what it was asked.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "middleware/formats/KvParcel.h"
#include "middleware/protocol/ClientDefaults.h"
#include "middleware/session/UserConnection.h"
#include "tests/integration/LoopbackListener.h"

namespace ferrolin::testing {

inline constexpr const char* kTestKey = kClientTransferKey;
inline constexpr std::int64_t kTestConnectionId = 738201;
inline constexpr std::int64_t kTestSessionId = 99001;
inline constexpr std::int64_t kTestPublicSessionId = 99002;

// Hex text that the keyed hex decoder turns back into `plain` under `key`.
std::string EncodeKeyedHex(const std::string& plain, const std::string& key);

// One request as the node saw it, with its arrival time.
struct TSeenRequest {
  std::string Port;  // "message", "task" or "addressing"
  std::string Image;
  std::chrono::steady_clock::time_point At;
};

class TScriptedNode {
 public:
  TScriptedNode();
  ~TScriptedNode();

  int AddressingPort() const { return addressing_listener_.Port(); }
  int MessagePort() const { return message_listener_.Port(); }
  int TaskPort() const { return task_listener_.Port(); }

  // Knobs; set them before the client connects (read under the node's lock).
  void SetVerifyKey(const std::string& key);        // the key the verify id proves
  void SetLoginRefusal(const std::string& reason);  // empty: logins are accepted
  void SetAnswerHeartbeats(bool answer);            // address queries and heartbeats
  void SetSendNotice(bool send);                    // the connection notice on accepting
  // Raw bytes written back for a task request (a whole packet or something malformed); empty: none.
  void SetTaskAnswer(std::function<std::string(TKvParcel& request)> answer);
  void SetAddressingMessagePort(int port);

  // Every request seen so far (parcels decoded with kTestKey by the caller). A new request or
  // connection, or a closed one, also wakes the loop of the thread that made the node, so a test
  // turning that loop sees the change at once.
  std::vector<TSeenRequest> Requests() const;
  // Waits until `count` requests arrived on `port`; false after `limit`.
  bool WaitForRequests(const std::string& port, std::size_t count, std::chrono::milliseconds limit);
  int MessageConnections() const;

  // Writes a packet to every message connection.
  void Push(const TKvParcel& parcel);
  // Writes raw bytes, in one send, to every message connection.
  void PushRaw(const std::string& bytes);
  // Closes every message connection (an orderly close, as a node going down would).
  void DropMessageConnections();

 private:
  struct TPeer;
  void Serve();
  void Accept(int listener, const std::string& port);
  void Read(TPeer& peer);
  void Answer(TPeer& peer, const std::string& image);
  void AnswerMessage(TPeer& peer, TKvParcel& request);
  void Send(TPeer& peer, const std::string& bytes);
  void SendNotice(TPeer& peer);
  void Changed();

  TLoopbackListener addressing_listener_{64}, message_listener_{64}, task_listener_{64};
  int wake_fd_;
  mutable std::mutex mutex_;
  std::condition_variable seen_changed_;
  const std::shared_ptr<MessageLoop> owner_loop_ = MessageLoop::Current();
  std::vector<TSeenRequest> seen_;
  std::map<int, std::unique_ptr<TPeer>> peers_;
  std::vector<std::string> pending_pushes_;
  bool drop_message_connections_ = false;
  std::string verify_key_ = kTestKey;
  std::string login_refusal_;
  bool answer_heartbeats_ = true;
  bool send_notice_ = true;
  int addressing_message_port_ = 0;
  std::function<std::string(TKvParcel&)> task_answer_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// Points `conn` at `node` as root and user node "china" with the test key, signing in as "admin".
inline void PointAtScriptedNode(TUserConnection& conn, const TScriptedNode& node) {
  conn.SetTransferKey(kTestKey);
  conn.SetRootNodeId("china");
  conn.SetRootNodeAddress("127.0.0.1");
  conn.SetRootNodeAddressingPort(node.AddressingPort());
  conn.SetUserNodeId("china");
  conn.SetUserNodeMsgPort(node.MessagePort());
  conn.SetUserNodeTaskPort(node.TaskPort());
  conn.SetUserId("admin");
}

}  // namespace ferrolin::testing
