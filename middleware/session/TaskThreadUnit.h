// The task channel: one request packet to a node's task port, one response packet back, on a pooled
// socket, exchanged by a short-lived worker (TTaskCommonThread) while the caller waits with its
// message loop turning.
//
// Every task parcel begins with the task request header (PutTaskRequestHeader). CommitTask finds
// the node with LocateNode; CommitTaskTo talks to a given dotted address (the root node's
// addressing request). A socket goes back to the pool only after a complete, well-framed answer;
// after any failure it is discarded. The commits record no error text: callers word their failures.
//
// Thread contract: any thread may commit; each commit has its own socket and worker.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "middleware/formats/PacketFraming.h"
#include "middleware/protocol/WireIds.h"
#include "middleware/session/UserConnection.h"
#include "platform/MessageLoop.h"

namespace ferrolin {

class TKvParcel;

// Puts the header goods and then TaskId, with the connection's transfer key as the cipher key.
// Raises what the parcel's puts raise.
void PutTaskRequestHeader(TKvParcel& parcel, const TUserConnection& connection,
                          const std::string& target_node_id, TTaskId task_id);
// The header goods naming `sender` to the node `target_node_id`: its session when signed in, its
// user's credentials otherwise. The parcel's cipher key must be the sender's transfer key.
void PutTaskSenderGoods(TKvParcel& parcel, const TUserConnection::TTaskSender& sender,
                        const std::string& target_node_id);

bool CommitTask(TUserConnection& connection, const std::string& node_id, TKvParcel& request,
                std::string& response, int timeout_seconds);
bool CommitTaskTo(const std::string& address, int port, const std::string& packet,
                  std::string& response, int timeout_seconds);

// The arguments and results of one exchange.
struct TTaskExchange {
  enum : int { kSuccess = 0, kNotSent = 1, kNoResponse = 2, kException = 3 };

  int CSocket = -1;         // pooled: its receive time-out bounds each read on the caller's thread
  std::string RequestData;  // the whole packet
  int Timeout = 0;          // seconds for the send phase and again for the receive phase
  TUserConnection* UserConnPtr = nullptr;  // its Connected flag bounds the exchange
  int ErrorCode = kException;
  std::string ResponseData;  // the answer's image, without the length prefix
};

// One exchange: the send phase (pieces of at most 4096 bytes) and the receive phase (task-channel
// framing, surplus cut off), each limited to Timeout whole seconds and ended at once when the
// connection's channel goes down. The caller first runs it itself for a moment (RunFor), which is
// all a loopback or LAN answer needs; what is left goes to the worker thread (Start) while the
// caller's loop turns.
class TTaskCommonThread {
 public:
  explicit TTaskCommonThread(TTaskExchange& exchange);
  // Terminates and joins a started worker.
  ~TTaskCommonThread();
  TTaskCommonThread(const TTaskCommonThread&) = delete;
  TTaskCommonThread& operator=(const TTaskCommonThread&) = delete;

  // Advances the exchange on the calling thread for at most `limit`; true when it has ended.
  bool RunFor(std::chrono::milliseconds limit);
  // Runs the rest on the worker thread; at its end Finished() turns true and the loop of the thread
  // that created this object is woken.
  void Start();
  bool Finished() const { return finished_; }
  void Terminate();

 private:
  enum class TPhase { Send, Receive, Done };
  using Clock = std::chrono::steady_clock;

  bool Advance(Clock::time_point until);
  bool MayGoOn() const;
  void Step(short revents);
  void SendPiece();
  // `flags` 0: a blocking read, bounded by the socket's receive time-out.
  void Receive(int flags);
  void End(int error_code);

  TTaskExchange& exchange_;
  std::shared_ptr<MessageLoop> caller_loop_;
  int wake_fd_ = -1;  // made by Start
  TPhase phase_ = TPhase::Send;
  Clock::time_point phase_deadline_;
  std::size_t sent_ = 0;
  bool may_send_ = true;  // false after the socket's buffer was full, until poll says writable
  TPacketCutter cutter_;
  std::atomic<bool> terminated_ = false;
  std::atomic<bool> finished_ = false;
  std::thread thread_;
};

}  // namespace ferrolin
