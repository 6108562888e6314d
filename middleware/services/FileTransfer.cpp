/*
 * Downloads a remote file block by block into a local file, using several worker threads.
 * DownloadFile asks the node for the file size with a FileSize task. It sizes or reopens the local
 * file under an exclusive lock, then runs TBlockThread workers. The workers pull block jobs from
 * GetNextBlock, write them through WriteBlock and report each one to BlockFinished. Meanwhile the
 * caller's message loop waits until every block up to the last is written in order, until the
 * download aborts, or until the deadline passes. Abort, AbortAll and failing workers stop the
 * download through abort_ and the abort eventfd. DownloadFileAsync runs the same path on a worker
 * thread and posts the result back to the caller's loop.
 */
#include "middleware/services/FileTransfer.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "middleware/formats/KvCommon.h"
#include "middleware/formats/KvParcel.h"
#include "middleware/services/FileBlockThread.h"
#include "middleware/session/ChannelThread.h"
#include "middleware/session/TaskThreadUnit.h"
#include "middleware/session/UserConnection.h"
#include "platform/AsciiText.h"
#include "platform/InvalidValueNotice.h"
#include "platform/MessageLoop.h"
#include "platform/WorkerThread.h"

namespace ferrolin {
namespace {

using namespace std::chrono_literals;

// This is the abort reason used when the waiting loop reaches ends_by_ before the download
// completes.
constexpr const char* kDeadlinePassed = "Download deadline passed.";

// Waits in the caller's loop without a deadline of its own.
void WaitInLoop(MessageLoop& loop, const std::function<bool()>& done) {
  // Each one-hour wait that times out simply starts another, so only `done` ends the loop.
  while (!loop.WaitFor(1h, done)) {
  }
}

// Every transfer of the process, for AbortAll.
std::mutex g_transfers_lock;
// The constructor adds each transfer and the destructor erases it under g_transfers_lock. AbortAll
// holds the same lock while it calls Abort on each entry.
std::vector<TFileTransfer*> g_transfers;

}  // namespace

// The eventfd is non-blocking so that the stale-signal drain in DownloadFile never blocks.
TFileTransfer::TFileTransfer() : abort_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  std::lock_guard lock(g_transfers_lock);
  g_transfers.push_back(this);
}

TFileTransfer::~TFileTransfer() {
  // A running async download is aborted and its thread stopped before this transfer leaves the
  // registry.
  if (async_thread_) {
    Abort();
    async_thread_->Stop();
  }
  {
    std::lock_guard lock(g_transfers_lock);
    std::erase(g_transfers, this);
  }
  OnDownloadSuccess = nullptr;
  OnDownloadFail = nullptr;
  OnFileTransferProgress = nullptr;
  close(abort_fd_);
}

void TFileTransfer::SetTargetNodeId(const std::string& value) {
  if (!EqualsNoCase(value, target_node_id_)) target_node_id_ = value;
}

void TFileTransfer::SetTaskTimeout(std::int32_t value) {
  if (value == task_timeout_) return;
  if (value < 1 || value > 900) return ShowInvalidValue("Invalid value! (Must be 1-900 seconds)");
  task_timeout_ = value;
}

// A value equal to the current one returns before the check. A value outside 1..16 shows the
// notice and keeps the old count.
void TFileTransfer::SetThreadCount(std::int32_t value) {
  if (value == thread_count_) return;
  if (value < 1 || value > 16) return ShowInvalidValue("Invalid value! (1-16 threads allowed)");
  thread_count_ = value;
}

void TFileTransfer::TakeLastError(std::string& errorCode, std::string& errorText) {
  errorCode = std::exchange(error_code_, {});
  errorText = std::exchange(error_text_, {});
}

// Abort does nothing outside a download and after the first cancel, so the first reason wins.
// Before workers_on_ is set, it only records the cancel, which DownloadFile checks after the size
// query and again when it starts the workers. Once workers run, it also sets abort_, signals the
// eventfd that ends their polls, and wakes the waiting loop outside the lock.
void TFileTransfer::Abort(const std::string& reason) {
  std::shared_ptr<MessageLoop> loop;
  {
    std::lock_guard lock(completion_lock_);
    if (!in_download_ || cancelled_) return;
    cancel_reason_ = reason;
    cancelled_ = true;
    if (!workers_on_) return;  // the download looks at cancelled_ before its workers start
    error_text_ = reason;
    abort_ = true;
    SignalWakeHandle(abort_fd_);
    loop = waiting_loop_;
  }
  if (loop) loop->Wake();
}

void TFileTransfer::AbortAll() {
  std::lock_guard lock(g_transfers_lock);
  for (TFileTransfer* transfer : g_transfers) transfer->Abort();
}

void TFileTransfer::Raise(const TNotifyEvent& event) {
  if (event) event(this);
}

// Fail returns false, so callers can write `return Fail(...)`. The event fires on the caller's
// thread.
bool TFileTransfer::Fail(const char* code, const std::string& text) {
  error_code_ = code;
  error_text_ = text;
  Raise(OnDownloadFail);
  return false;
}

void TFileTransfer::DownloadFileAsync(const std::u16string& remoteFileName,
                                      const std::string& localFileName, std::int32_t firstBlockId,
                                      TDownloadDone done) {
  const auto caller = MessageLoop::Current();
  // Even when busy, `done` is never called inside this call; it is posted to the caller's loop.
  // The weak pointer to alive_ drops the callback if the transfer has been destroyed by then.
  if (async_busy_) {
    error_code_ = "0250201";
    error_text_ = "System busy.";
    caller->Post([alive = std::weak_ptr(alive_), done = std::move(done)] {
      if (alive.lock()) done(false);
    });
    return;
  }
  async_busy_ = true;
  async_download_ = {remoteFileName, localFileName, firstBlockId, std::move(done), caller};
  // A thread for each download: the last one has handed its result over and ends at once.
  async_thread_ = std::make_unique<TWorkerThread>();
  async_thread_->OnExecute = [this](TWorkerThread&) { RunAsyncDownload(); };
  async_thread_->Start();
}

void TFileTransfer::RunAsyncDownload() {
  const bool ok = DownloadFile(async_download_.RemoteFileName, async_download_.LocalFileName,
                               async_download_.FirstBlockId);
  const auto caller = std::move(async_download_.Caller);
  caller->Post([this, alive = std::weak_ptr(alive_), done = std::move(async_download_.Done), ok] {
    if (!alive.lock()) return;
    // async_busy_ is cleared on the caller's thread just before `done` runs, so `done` may start
    // another download.
    async_busy_ = false;
    done(ok);
  });
}

bool TFileTransfer::DownloadFile(const std::u16string& remoteFileName,
                                 const std::string& localFileName, std::int32_t firstBlockId) {
  // Being busy is checked before in_download_ is set, so a second call cannot clear the running
  // download's cancel state.
  if (busy_) return Fail("0250201", "System busy.");
  {
    std::lock_guard lock(completion_lock_);
    in_download_ = true;
    cancelled_ = false;
    waiting_loop_ = MessageLoop::Current();
  }
  // This guard clears in_download_ on every return, including each Fail, so Abort is ignored
  // afterwards.
  struct TInDownload {
    std::atomic<bool>& Flag;
    ~TInDownload() { Flag = false; }
  } inDownload{in_download_};
  ends_by_ = std::chrono::steady_clock::now() + deadline_;
  TUserConnection* connection = connection_.Get();
  if (TrimText(target_node_id_).empty() || !connection || !connection->Connected()) {
    return Fail("0250202", "System not ready to transfer.");
  }
  if (block_size_ <= 0) return Fail("0250208", "Invalid block size.");
  if (firstBlockId < 0) return Fail("0250204", "Invalid first block Id.");
  TNodeLocation node;
  if (!connection->LocateNode(target_node_id_, node)) {
    return Fail("0250207", "Locate target node failed.");
  }
  // The size query runs with a 45-second time-out and the blocks with 120 seconds. Both override
  // the value given to SetTaskTimeout.
  task_timeout_ = 45;
  remote_file_name_ = remoteFileName;
  file_size_ = -1;
  std::int64_t size = 0;
  if (!GetRemoteFileSize(size)) return Fail("0250203", error_text_);
  if (cancelled_) return Fail("0250207", CancelReason());
  file_size_ = size;
  // This is the block count rounded up. For example, 10000 bytes in blocks of 4096 gives 2 + 1 = 3
  // blocks, the last holding 1808 bytes.
  const std::int64_t blocks = size / block_size_ + (size % block_size_ ? 1 : 0);
  if (blocks > INT32_MAX) return Fail("0250208", "Invalid block size.");
  // firstBlockId may equal the block count, which means every block is already present. For
  // example, with 3 blocks and a first id of 3, every done_ entry is true and the wait ends at
  // once.
  if (blocks < firstBlockId) return Fail("0250204", "Invalid first block Id.");
  // Only a fresh download creates and sizes the file; a resumed one opens the existing file.
  if (firstBlockId == 0 && !PrepareLocalFile(localFileName, size)) {
    return Fail("0250205", "Create local file failed.");
  }
  local_file_ = open(localFileName.c_str(), O_WRONLY | O_CLOEXEC);
  // A file already locked by another holder is treated as one that could not be opened.
  if (local_file_ >= 0 && flock(local_file_, LOCK_EX | LOCK_NB) != 0) {
    close(local_file_);
    local_file_ = -1;
  }
  if (local_file_ < 0) {
    return Fail("0250206",
                firstBlockId == 0 ? "Create local file failed." : "Open local file failed.");
  }

  task_timeout_ = 120;
  block_count_ = static_cast<std::int32_t>(blocks);
  done_.assign(static_cast<std::size_t>(block_count_), false);
  std::fill(done_.begin(), done_.begin() + firstBlockId, true);
  next_block_ = firstBlockId;
  // contiguous_ is the last block index written with no gaps before it, so it is -1 on a fresh
  // download.
  contiguous_ = firstBlockId - 1;
  abort_ = false;
  std::uint64_t signalled;
  // A signal left by the previous download is drained here; otherwise it would end the new
  // workers' waits at once.
  [[maybe_unused]] const auto n = read(abort_fd_, &signalled, sizeof signalled);
  {
    std::lock_guard lock(completion_lock_);
    busy_ = true;
    workers_on_ = true;
    // A cancel that arrived after the check following the size query is turned into an abort here,
    // under the same lock Abort uses.
    if (cancelled_) {
      error_text_ = cancel_reason_;
      abort_ = true;
    }
  }
  // An empty file has no blocks and needs no workers.
  bool ok = block_count_ == 0 || RunWorkers(*connection, node.Address, node.TaskPort);
  {
    std::lock_guard lock(completion_lock_);
    // From here on Abort only records a cancel again.
    workers_on_ = false;
  }
  if (!ok) {
    error_code_ = "0250207";  // the text is the last failing worker's
  } else if (!LocalFileComplete()) {
    // Whatever happened to the file meanwhile, a short or overlong copy is no download.
    ok = false;
    error_code_ = "0250209";
    error_text_ = "Local file size differs from the remote file.";
  }
  close(local_file_);
  local_file_ = -1;
  Raise(ok ? OnDownloadSuccess : OnDownloadFail);
  // busy_ is cleared only after the event handler has returned.
  busy_ = false;
  return ok;
}

std::string TFileTransfer::CancelReason() {
  std::lock_guard lock(completion_lock_);
  return cancel_reason_;
}

// The check compares the size on disk with the size the node reported.
bool TFileTransfer::LocalFileComplete() const {
  struct stat status {};
  return fstat(local_file_, &status) == 0 && status.st_size == file_size_;
}

bool TFileTransfer::RunWorkers(TUserConnection& connection, const std::string& nodeAddress,
                               int taskPort) {
  TBlockSession session;
  session.NodeAddress = nodeAddress;
  session.TaskPort = taskPort;
  session.TaskTimeout = task_timeout_;
  session.TargetNodeId = target_node_id_;
  session.BlockSize = block_size_;
  session.RemoteFileName = remote_file_name_;
  session.Sender = connection.TaskSender();
  session.CompressMode = connection.CompressMode();

  // Never more workers than blocks. For example, 16 threads and 3 blocks start 3 workers.
  const std::int32_t workers = std::min(thread_count_, block_count_);
  running_workers_ = 0;
  for (std::int32_t i = 0; i < workers; ++i) {
    // The count goes up before construction because the thread starts inside the constructor and
    // counts itself down when it ends.
    ++running_workers_;
    try {
      workers_.push_back(std::make_unique<TBlockThread>(*this, &connection, session));
    } catch (const std::exception&) {
      // No thread to be had: the download cannot go on, and no worker will count this one down.
      --running_workers_;
      // Index -1 is safe here: the failure branch of BlockFinished never touches done_.
      BlockFinished(-1, false, "Start block worker failed.");
      break;
    }
  }
  const std::int32_t last = block_count_ - 1;
  // WaitUntil returns false when ends_by_ passes first, which aborts the workers.
  if (!waiting_loop_->WaitUntil(ends_by_, [&] { return contiguous_ >= last || abort_; })) {
    Abort(kDeadlinePassed);
  }
  const bool ok = contiguous_ >= last && !abort_;
  waiting_loop_->WaitFor(10ms, [] { return false; });
  // This wait has no deadline; every worker's BlockThreadEnded wakes the loop until the count
  // reaches zero.
  WaitInLoop(*waiting_loop_, [&] { return running_workers_ == 0; });
  for (auto& worker : workers_) worker->Join();
  // Destroying each worker unregisters and closes its channel eventfd.
  workers_.clear();
  return ok;
}

bool TFileTransfer::GetRemoteFileSize(std::int64_t& size) {
  TUserConnection* connection = connection_.Get();
  if (TrimText(target_node_id_).empty() || !connection || !connection->Connected()) {
    error_code_ = "0203303";
    error_text_ = "System not ready to commit task.";
    return false;
  }
  TKvParcel request;
  request.SetCipherKey(connection->TransferKey());
  try {
    PutTaskRequestHeader(request, *connection, target_node_id_, TTaskId::FileSize);
    request.PutWideStringGoods("FileName", remote_file_name_);
  } catch (const std::exception&) {
    return false;
  }
  // The raw answer is kept in last_size_response_.
  if (!CommitTask(*connection, target_node_id_, request, last_size_response_, task_timeout_)) {
    error_code_ = "0203304";
    error_text_ = "Communication error on commit task.";
    return false;
  }
  TKvParcel response;
  response.SetCipherKey(connection->TransferKey());
  if (!response.LoadFromBuffer(last_size_response_) || response.GoodsCount() == 0) {
    error_code_ = "0203305";
    error_text_ = "The response message is invalid.";
    return false;
  }
  if (!response.GetBooleanGoods("ProcessResult")) {
    error_code_ = response.GetDecryptedGoods("ErrorCode");
    error_text_ = response.GetDecryptedGoods("ErrorText");
    return false;
  }
  // The node may send FileSize as either a 64-bit or a 32-bit integer; its goods type decides
  // which reader is used.
  size = response.GoodsType("FileSize") == gtInt64 ? response.GetInt64Goods("FileSize")
                                                   : response.GetIntegerGoods("FileSize");
  return true;
}

bool TFileTransfer::PrepareLocalFile(const std::string& path, std::int64_t size) {
  // If the open fails, the file is made writable for its owner, removed and created again.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    // A read-only file is made writable, removed and created again.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
    if (unlink(path.c_str()) != 0) return false;
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
  }
  // Sizing the file up front lets workers write blocks at their offsets in any order.
  const bool ok = size == 0 || ftruncate(fd, size) == 0;
  close(fd);
  return ok;
}

bool TFileTransfer::GetNextBlock(TBlockJob& job) {
  std::lock_guard lock(hand_out_lock_);
  if (abort_ || next_block_ >= block_count_) return false;
  job.Index = next_block_;
  job.Offset = static_cast<std::int64_t>(next_block_) * block_size_;
  // Only the last block is shorter. For example, 10000 bytes with blocks of 4096: index 2 gets
  // offset 8192 and size 1808.
  job.Size = next_block_ == block_count_ - 1 ? static_cast<std::int32_t>(file_size_ - job.Offset)
                                             : block_size_;
  ++next_block_;
  return true;
}

bool TFileTransfer::WriteBlock(std::int64_t offset, const std::string& bytes) {
  // file_lock_ serializes the writes of all workers.
  std::lock_guard lock(file_lock_);
  std::size_t written = 0;
  // pwrite may write less than asked, so the rest is written from where it stopped. A result of
  // zero or less fails the block.
  while (written < bytes.size()) {
    const ssize_t n = pwrite(local_file_, bytes.data() + written, bytes.size() - written,
                             offset + static_cast<std::int64_t>(written));
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// The waiting loop is woken only when its wait may end: a wake-up per block would cost the
// download a context switch for every block.
void TFileTransfer::BlockFinished(std::int32_t index, bool ok, const std::string& message) {
  bool wake = false;
  {
    std::lock_guard lock(completion_lock_);
    if (ok) {
      done_[static_cast<std::size_t>(index)] = true;
      std::int32_t last = contiguous_;
      // The scan starts at the current contiguous index, or at 0 when it is -1. For example, with
      // contiguous_ 1, blocks 2 and 4 done and block 3 finishing, it stops at block 5 and leaves
      // contiguous_ at 4.
      for (std::int32_t i = std::max<std::int32_t>(last, 0);
           i < block_count_ && done_[static_cast<std::size_t>(i)]; ++i) {
        last = i;
      }
      if (last != contiguous_) {
        contiguous_ = last;
        if (OnFileTransferProgress) {
          try {
            // The handler runs under completion_lock_ and receives the total block count and the
            // number of blocks written in order.
            OnFileTransferProgress(block_count_, last + 1);
          } catch (...) {
            // A failing progress handler must not break the download.
          }
        }
      }
    } else {
      // Workers that end because the download was cancelled keep the reason as it was.
      if (!cancelled_) error_text_ = message;
      abort_ = true;
      SignalWakeHandle(abort_fd_);
    }
    // The loop is woken only on an abort or once the last block is covered.
    wake = abort_ || contiguous_ >= block_count_ - 1;
  }
  if (wake) waiting_loop_->Wake();
}

void TFileTransfer::BlockThreadEnded() {
  {
    std::lock_guard lock(count_lock_);
    --running_workers_;
  }
  // Each end wakes the loop, because RunWorkers waits for the count to reach zero.
  waiting_loop_->Wake();
}

}  // namespace ferrolin
