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

#include "platform/MessageLoop.h"

namespace ferrolin {

class TKvParcel;
class TUserConnection;

// Puts the header goods and then TaskId, with the connection's transfer key as the cipher key.
// Raises what the parcel's puts raise.
void PutTaskRequestHeader(TKvParcel& parcel, const TUserConnection& connection,
                          const std::string& target_node_id, int task_id);

bool CommitTask(TUserConnection& connection, const std::string& node_id, TKvParcel& request,
                std::string& response, int timeout_seconds);
bool CommitTaskTo(const std::string& address, int port, const std::string& packet,
                  std::string& response, int timeout_seconds);

// The arguments and results of one exchange.
struct TTaskExchange {
  enum : int { kSuccess = 0, kNotSent = 1, kNoResponse = 2, kException = 3 };

  int CSocket = -1;
  std::string RequestData;  // the whole packet
  int Timeout = 0;          // seconds for the send phase and again for the receive phase
  TUserConnection* UserConnPtr = nullptr;  // its Connected flag bounds the exchange
  int ErrorCode = kException;
  std::string ResponseData;  // the answer's image, without the length prefix
};

class TTaskCommonThread {
 public:
  // Starts at once; Finished() turns true (and the creating thread's loop is woken) at the end.
  explicit TTaskCommonThread(TTaskExchange& exchange);
  ~TTaskCommonThread();
  TTaskCommonThread(const TTaskCommonThread&) = delete;
  TTaskCommonThread& operator=(const TTaskCommonThread&) = delete;

  bool Finished() const { return finished_; }
  void Terminate();

 private:
  void Execute();
  bool MayGoOn(std::chrono::steady_clock::time_point deadline) const;
  bool SendPhase();
  bool ReceivePhase();
  // Waits for `events` on the socket; false on time-out, wake-up or a lost channel.
  bool WaitSocket(short events, std::chrono::steady_clock::time_point deadline);

  TTaskExchange& exchange_;
  std::shared_ptr<MessageLoop> caller_loop_;
  int wake_fd_;
  std::atomic<bool> terminated_ = false;
  std::atomic<bool> finished_ = false;
  std::thread thread_;
};

}  // namespace ferrolin
