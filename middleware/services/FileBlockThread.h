// TBlockThread: one block worker of a TFileTransfer download. It takes blocks from the transfer
// until none is left or the download is aborted, fetches each with a file-block task
// (TTaskId::FileBlock) on a pooled socket and writes it into the local file. Its session data is
// copied when it starts, so that the worker never reads the connection's settings while it runs
// (only its Connected flag).
//
// CommitFileBlockTask is the block task's exchange: it retries a broken or timed-out attempt on a
// fresh pooled socket a few times, with growing pauses, while the session is up; while the session
// is down it waits for the session's channel to come back (at most a few seconds per attempt)
// instead, for as long as the download is not aborted. A
// worker keeps its pooled socket from one block to the next and gives it back when it ends: the
// pool hands a released connection out again only after two seconds, so a socket per block would
// open thousands of connections for one download and run out of descriptors. Its request, receive
// buffer and parcels live as long as the worker too, so a block allocates nothing once the first
// has been fetched.
//
// Thread contract: a worker runs on its own thread from construction; Join() on the owning thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "middleware/formats/KvParcel.h"
#include "middleware/formats/MemoryStream.h"
#include "middleware/session/UserConnection.h"

namespace ferrolin {

class TFileTransfer;

// The session data a worker needs for its task header and its blocks.
struct TBlockSession {
  std::string NodeAddress;
  int TaskPort = 0;
  std::int32_t TaskTimeout = 120;
  std::string TargetNodeId;
  std::int32_t BlockSize = 0;
  std::u16string RemoteFileName;
  TUserConnection::TTaskSender Sender;
  std::string CompressMode;
};

class TBlockThread {
 public:
  TBlockThread(TFileTransfer& owner, TUserConnection* connection, TBlockSession session);
  ~TBlockThread();
  TBlockThread(const TBlockThread&) = delete;
  TBlockThread& operator=(const TBlockThread&) = delete;

  void Join();

 private:
  void Execute();
  bool PrepareRequest(std::int64_t offset, std::int32_t size);
  // After the session came back: a new sign-in has a new session id, which the request must name.
  void RenewSession();
  // Fetches and writes one block; false with `message` on a failure.
  bool FetchBlock(std::int64_t offset, std::int32_t size, std::string& message);

  TFileTransfer& owner_;
  TUserConnection* connection_;
  TBlockSession session_;
  int socket_ = -1;  // the pooled socket this worker holds between blocks
  TKvParcel request_;
  std::string received_;  // the last answer packet
  TKvParcel response_;
  TMemoryStream block_;       // the last block's bytes
  const int channel_change_;  // signalled by the connection when its channel goes down or up
  std::thread thread_;
};

// Sends `request` to address:port and reads one response image, retrying on a fresh socket after a
// time-out or a broken exchange at most owner.RetryLimit() times, pausing longer each time, and
// ends when `owner` is aborted. `socket` is the pooled socket to use (-1: take one from the pool);
// a broken one is discarded and replaced. The answer packet is read into `buffer`, made room for
// `expected` bytes at once and kept for the next call; `response` views its image there.
// `channelChange` is an eventfd registered with the connection's AddChannelWatch; the waits end on
// it and on the owner's abort. While the connection is down a failed attempt is followed by a wait
// for it to come back, of at most a few seconds, and then by `renew` (when given), which rebuilds
// `request` for the session as it is now; without a connection attempts are paced instead. False
// with `errorText` set.
bool CommitFileBlockTask(TUserConnection* connection, TFileTransfer& owner,
                         const std::string& address, int port, std::int32_t timeoutSeconds,
                         TKvParcel& request, std::size_t expected, std::string& errorText,
                         std::string& buffer, std::string_view& response, int& socket,
                         int channelChange, const std::function<bool()>& renew = {});

}  // namespace ferrolin
