// TFileTransfer: downloads a file of a middleware node's file area to a local path, block by block.
//
// A size query (TTaskId::FileSize) gives the file's length; the local file is created at full
// length; then up to ThreadCount TBlockThread workers fetch the blocks (TTaskId::FileBlock), each
// on its own pooled socket, and write them at their offsets. The caller's thread waits in its
// message loop until every block is in place or one has failed. Blocks before FirstBlockId count as
// present, which resumes an earlier download.
//
// Every download has a deadline, a block's exchange is tried again only a few times (with growing
// pauses) while the session is up, and Abort (or AbortAll, when the program ends) ends a running
// download at once: a node that answers slowly or not at all fails the download instead of holding
// its caller.
//
// DownloadFileAsync runs the same download on a thread of the transfer's own and hands its result
// to the calling thread's loop, which does not wait meanwhile.
//
// Thread contract: Abort and AbortAll from any thread; the other operations and the properties on
// the owning thread (the caller's loop keeps turning while DownloadFile waits; properties are not
// changed while DownloadFileAsync runs).
// OnFileTransferProgress is raised on a worker thread while the completion lock is held: keep it
// short and hand any window update to the main thread. OnDownloadSuccess and OnDownloadFail are
// raised on the caller's thread (the transfer's own thread for DownloadFileAsync). Not to be
// destroyed while DownloadFile runs; destroying it during DownloadFileAsync aborts that download
// and drops its result.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "middleware/services/ConnectionRef.h"

namespace ferrolin {

class MessageLoop;
class TBlockThread;
class TUserConnection;
class TWorkerThread;

class TFileTransfer {
 public:
  using TNotifyEvent = std::function<void(TFileTransfer* sender)>;
  using TFileTransferProgress = std::function<void(std::int32_t maxBlocks, std::int32_t okBlocks)>;
  using TDownloadDone = std::function<void(bool ok)>;

  TFileTransfer();
  ~TFileTransfer();
  TFileTransfer(const TFileTransfer&) = delete;
  TFileTransfer& operator=(const TFileTransfer&) = delete;

  // Cleared when the connection goes away.
  TUserConnection* UserConnection() const { return connection_.Get(); }
  void SetUserConnection(TUserConnection* connection) { connection_.Set(connection); }
  const std::string& TargetNodeId() const { return target_node_id_; }
  // A value that differs only in letter case is not taken.
  void SetTargetNodeId(const std::string& value);
  // Seconds, 1..900; overwritten by every download (45 for the size query, then 120).
  std::int32_t TaskTimeout() const { return task_timeout_; }
  void SetTaskTimeout(std::int32_t value);
  // Most block workers per download, 1..16.
  std::int32_t ThreadCount() const { return thread_count_; }
  void SetThreadCount(std::int32_t value);
  // Bytes of every block but the last; must be above 0 (a download refuses anything else).
  std::int32_t BlockSize() const { return block_size_; }
  void SetBlockSize(std::int32_t value) { block_size_ = value; }
  // Ask the node for compressed blocks.
  bool CompressBlock() const { return compress_block_; }
  void SetCompressBlock(bool value) { compress_block_ = value; }
  // How long a block worker waits for a lost session to come back before it tries once more
  // (5 s, the reconnector's pace). Set while no download runs.
  std::chrono::milliseconds SessionWaitLimit() const { return session_wait_limit_; }
  void SetSessionWaitLimit(std::chrono::milliseconds value) { session_wait_limit_ = value; }
  // The longest a download may take, from its size query to its last block (10 minutes).
  std::chrono::milliseconds Deadline() const { return deadline_; }
  void SetDeadline(std::chrono::milliseconds value) { deadline_ = value; }
  // How often a block's exchange is tried again after a time-out or a broken answer while the
  // session is up (2); the pause before the n-th retry is RetryBackoff × 2^(n-1) (1 s first).
  std::int32_t RetryLimit() const { return retry_limit_; }
  void SetRetryLimit(std::int32_t value) { retry_limit_ = std::max<std::int32_t>(value, 0); }
  std::chrono::milliseconds RetryBackoff() const { return retry_backoff_; }
  void SetRetryBackoff(std::chrono::milliseconds value) { retry_backoff_ = value; }

  TNotifyEvent OnDownloadSuccess;
  TNotifyEvent OnDownloadFail;
  TFileTransferProgress OnFileTransferProgress;

  // Downloads `remoteFileName` (a name in the node's file area) to `localFileName` (a local path).
  // FirstBlockId 0 creates the local file anew; above 0 the file must exist and earlier blocks
  // stay. True only when every block arrived at its full size and the local file is as long as
  // the remote one (an empty remote file gives an empty local file and true).
  bool DownloadFile(const std::u16string& remoteFileName, const std::string& localFileName,
                    std::int32_t firstBlockId);
  // DownloadFile on the transfer's own thread; `done` gets its result on the calling thread's loop
  // (TakeLastError then tells why it failed). A transfer that is still downloading answers false
  // ("0250201").
  void DownloadFileAsync(const std::u16string& remoteFileName, const std::string& localFileName,
                         std::int32_t firstBlockId, TDownloadDone done);
  // The remote file's size as the last download's size query gave it; -1 when it gave none.
  std::int64_t LastFileSize() const { return file_size_; }
  // The last failure, once; clears it.
  void TakeLastError(std::string& errorCode, std::string& errorText);
  // Ends the running download, if any, as failed with `reason` ("0250207"). Any thread.
  void Abort(const std::string& reason = "Download aborted.");
  // Aborts every download running in this process (the program is ending). Any thread.
  static void AbortAll();

  // What a worker is handed for one block.
  struct TBlockJob {
    std::int32_t Index = 0;
    std::int64_t Offset = 0;
    std::int32_t Size = 0;
  };
  // Worker side: the next block to fetch; false when none is left or the download was aborted.
  bool GetNextBlock(TBlockJob& job);
  // Worker side: writes a fetched block into the local file (under the file lock).
  bool WriteBlock(std::int64_t offset, const std::string& bytes);
  // Worker side: a block is done or failed (a failure aborts the download and keeps `message`).
  void BlockFinished(std::int32_t index, bool ok, const std::string& message);
  void BlockThreadEnded();
  bool Aborted() const { return abort_.load(); }
  // Worker side: an eventfd that turns readable when the download is aborted, and stays so.
  int AbortHandle() const { return abort_fd_; }

 private:
  bool Fail(const char* code, const std::string& text);
  bool GetRemoteFileSize(std::int64_t& size);
  bool PrepareLocalFile(const std::string& path, std::int64_t size);
  bool LocalFileComplete() const;
  std::string CancelReason();
  bool RunWorkers(TUserConnection& connection, const std::string& nodeAddress, int taskPort);
  void Raise(const TNotifyEvent& event);
  // The transfer's own thread: runs the download that DownloadFileAsync handed over.
  void RunAsyncDownload();

  TConnectionRef connection_;
  std::string target_node_id_;
  std::int32_t task_timeout_ = 30;
  std::int32_t thread_count_ = 4;
  std::int32_t block_size_ = 8192;
  bool compress_block_ = false;
  std::chrono::milliseconds session_wait_limit_ = std::chrono::seconds(5);
  std::chrono::milliseconds deadline_ = std::chrono::minutes(10);
  std::int32_t retry_limit_ = 2;
  std::chrono::milliseconds retry_backoff_ = std::chrono::seconds(1);

  std::string error_code_;
  std::string error_text_;
  std::string last_size_response_;
  bool busy_ = false;
  bool workers_on_ = false;  // under completion_lock_: from the workers' start until they ended
  std::atomic<bool> abort_ = false;
  std::atomic<bool> in_download_ = false;  // from DownloadFile's first check to its return
  // Asked for by Abort during this download, before or after its workers started.
  std::atomic<bool> cancelled_ = false;
  std::string cancel_reason_;  // under completion_lock_
  std::chrono::steady_clock::time_point ends_by_;
  const int abort_fd_;
  std::shared_ptr<MessageLoop> waiting_loop_;

  std::u16string remote_file_name_;
  std::int64_t file_size_ = -1;
  std::int32_t block_count_ = 0;
  int local_file_ = -1;
  std::vector<bool> done_;
  std::int32_t next_block_ = 0;
  std::atomic<std::int32_t> contiguous_ = -1;
  std::atomic<std::int32_t> running_workers_ = 0;

  std::mutex hand_out_lock_;
  std::mutex file_lock_;
  std::mutex completion_lock_;
  std::mutex count_lock_;
  std::vector<std::unique_ptr<TBlockThread>> workers_;

  // DownloadFileAsync: the download handed over, the caller's loop and the transfer's thread; the
  // token dies with the transfer, and a result posted after that is dropped.
  struct TAsyncDownload {
    std::u16string RemoteFileName;
    std::string LocalFileName;
    std::int32_t FirstBlockId = 0;
    TDownloadDone Done;
    std::shared_ptr<MessageLoop> Caller;
  };
  TAsyncDownload async_download_;
  bool async_busy_ =
      false;  // owning thread: from DownloadFileAsync until its result is handed over
  std::unique_ptr<TWorkerThread> async_thread_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ferrolin
