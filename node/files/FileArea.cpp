/*
 * Serves reads of files below DIR/files to clients through the FileSize and FileBlock tasks. A
 * remote name is split into parts, with "..", absolute and drive-letter names refused, and
 * OpenFile walks the parts one openat at a time without following links, accepting only a regular
 * file at the end. ReadBlock keeps recently used descriptors in held_ under mutex_, keyed by
 * remote name, and reuses one only while a fresh lookup of its path still finds the same device
 * and inode. The task handler is registered for client credentials.
 */
#include "node/files/FileArea.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "middleware/formats/PackStream.h"
#include "node/core/NodeServices.h"
#include "node/core/ServiceText.h"
#include "node/core/TaskHandler.h"

namespace ferrolin {
namespace fs = std::filesystem;

namespace {

// The components of a remote name below the root, or nothing when the name is refused.
std::optional<std::vector<std::string>> NameParts(const std::string& remoteName) {
  // An empty name and any name starting with a separator (absolute on either system) are refused.
  if (remoteName.empty() || remoteName.front() == '\\' || remoteName.front() == '/') return {};
  if (remoteName.size() >= 2 && remoteName[1] == ':') return {};  // "C:..."
  if (remoteName.find('\0') != std::string::npos) return {};
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The <= lets a name ending in a separator yield a last empty part, which is then skipped:
  // "a\\.\\b/" gives {"a", "b"}, and "a//b" gives the same.
  while (start <= remoteName.size()) {
    const std::size_t end = remoteName.find_first_of("\\/", start);
    std::string part =
        remoteName.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A ".." anywhere refuses the whole name rather than being resolved, so no accepted name
    // climbs above the root.
    if (part == "..") return {};
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // A name made only of separators and dots, such as "./", would name the root itself and is
  // refused.
  if (parts.empty()) return {};
  return parts;
}

std::string JoinParts(const std::vector<std::string>& parts) {
  std::string path;
  for (const auto& part : parts) path += (path.empty() ? "" : "/") + part;
  return path;
}

// How many files stay open at most, and how long an unused one is kept when another opens.
constexpr std::size_t kMaxHeldFiles = 32;
constexpr auto kHeldFileIdle = std::chrono::seconds(30);

}  // namespace

std::optional<std::string> AreaRelativePath(const std::string& remoteName) {
  const auto parts = NameParts(remoteName);
  if (!parts) return std::nullopt;
  return JoinParts(*parts);
}

struct TFileArea::TOpenFile {
  TOpenFile(int fd, const struct stat& status, std::string relative)
      : Fd(fd), Device(status.st_dev), Inode(status.st_ino), Relative(std::move(relative)) {}
  ~TOpenFile() { close(Fd); }
  TOpenFile(const TOpenFile&) = delete;
  TOpenFile& operator=(const TOpenFile&) = delete;

  int Fd;
  dev_t Device;
  ino_t Inode;
  std::string Relative;  // below the root, '/' between the parts
};

TFileArea::TFileArea(fs::path root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  root_ = fs::weakly_canonical(root, ec);
  // If canonicalising fails, the normalised path is used as given; an error from
  // create_directories is not reported here, and files below a root that cannot be opened are
  // later answered as not found.
  if (ec) root_ = root.lexically_normal();
  // This descriptor serves only the fstatat in HeldFile; when it is -1, HeldFile never reuses a
  // held file.
  root_fd_ = open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

TFileArea::~TFileArea() {
  if (root_fd_ >= 0) close(root_fd_);
}

int TFileArea::OpenFile(const std::string& remoteName, std::string& errorCode,
                        std::string& errorText) const {
  const auto parts = NameParts(remoteName);
  if (!parts) {
    errorCode = kNameRefused;
    errorText = "File name [" + remoteName + "] refused.";
    return -1;
  }
  // Each step opens the next part relative to the previous descriptor and then closes that one, so
  // no whole path string is resolved at once; a failed openat leaves fd at -1 and ends the loop.
  int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t i = 0; fd >= 0 && i < parts->size(); ++i) {
    const bool last = i + 1 == parts->size();
    // O_NOFOLLOW refuses a link at every step; folders must be directories, and the last part is
    // opened non-blocking and without becoming a controlling terminal, so a FIFO or device cannot
    // stall the open before the regular-file check.
    const int flags =
        O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK | O_NOCTTY : O_DIRECTORY);
    const int next = openat(fd, (*parts)[i].c_str(), flags);
    close(fd);
    fd = next;
  }
  struct stat st {};
  // A folder, device or anything else that is not a regular file is answered as not found, just
  // like a missing name.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    errorCode = kFileNotFound;
    errorText = "File [" + remoteName + "] not found.";
    return -1;
  }
  return fd;
}

bool TFileArea::FileSize(const std::string& remoteName, std::int64_t& size, std::string& errorCode,
                         std::string& errorText) const {
  const int fd = OpenFile(remoteName, errorCode, errorText);
  if (fd < 0) return false;
  struct stat st {};
  fstat(fd, &st);
  close(fd);
  size = st.st_size;
  return true;
}

std::shared_ptr<const TFileArea::TOpenFile> TFileArea::HeldFile(const std::string& remoteName,
                                                                struct stat& status) const {
  std::shared_ptr<const TOpenFile> file;
  {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(remoteName);
    if (it == held_.end()) return nullptr;
    // Setting LastUsed under the lock keeps this entry out of the idle sweep in Hold.
    it->second.LastUsed = Clock::now();
    file = it->second.File;
  }
  // Folders on the way may be links here: the path only has to lead to the very file held.
  if (root_fd_ >= 0 &&
      fstatat(root_fd_, file->Relative.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      status.st_dev == file->Device && status.st_ino == file->Inode) {
    return file;
  }
  // A held file whose path now leads to another file, or to none, is not returned; BlockFile then
  // opens the name anew and Hold replaces the entry.
  return nullptr;
}

void TFileArea::Hold(const std::string& remoteName, std::shared_ptr<const TOpenFile> file) const {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  // Entries idle longer than kHeldFileIdle are dropped, except the one being stored; a descriptor
  // closes only when the last shared pointer to it, including one a reader still holds, goes away.
  std::erase_if(held_, [&](const auto& entry) {
    return entry.first != remoteName && now - entry.second.LastUsed > kHeldFileIdle;
  });
  // If the table is still full after the sweep, it is cleared entirely rather than one entry being
  // chosen, so held_ never grows past kMaxHeldFiles.
  if (held_.size() >= kMaxHeldFiles && !held_.contains(remoteName)) held_.clear();
  held_[remoteName] = {std::move(file), now};
}

std::shared_ptr<const TFileArea::TOpenFile> TFileArea::BlockFile(const std::string& remoteName,
                                                                 struct stat& status,
                                                                 std::string& errorCode,
                                                                 std::string& errorText) const {
  if (auto file = HeldFile(remoteName, status)) return file;
  const int fd = OpenFile(remoteName, errorCode, errorText);
  if (fd < 0) {
    std::lock_guard lock(mutex_);
    // A name that no longer opens also loses any entry held for it.
    held_.erase(remoteName);
    return nullptr;
  }
  // fstat on the same descriptor gives the size that ReadBlock checks and the device and inode
  // that HeldFile compares later.
  fstat(fd, &status);
  // NameParts cannot refuse here, because OpenFile has just accepted the same name.
  auto file = std::make_shared<const TOpenFile>(fd, status, JoinParts(*NameParts(remoteName)));
  Hold(remoteName, file);
  return file;
}

bool TFileArea::ReadBlock(const std::string& remoteName, std::int64_t offset, std::int64_t size,
                          std::string& bytes, std::string& errorCode,
                          std::string& errorText) const {
  struct stat status {};
  const auto file = BlockFile(remoteName, status, errorCode, errorText);
  if (!file) return false;
  const std::int64_t fileSize = status.st_size;
  // An offset at or past the end is refused, so an empty file has no valid block; the size must be
  // positive and at most kMaxBlockSize.
  if (offset < 0 || offset >= fileSize || size <= 0 || size > kMaxBlockSize) {
    errorCode = kBadRange;
    errorText = "Invalid block range of file [" + remoteName + "].";
    return false;
  }
  // Near the end the block is cut short: a 100-byte file with offset 90 and size 64 gives 10
  // bytes.
  const auto wanted = static_cast<std::size_t>(std::min(size, fileSize - offset));
  // Resizing only when the length changes keeps the reused buffer's capacity from one block to the
  // next.
  if (bytes.size() != wanted) bytes.resize(wanted);
  std::size_t got = 0;
  while (got < wanted) {
    const ssize_t n =
        pread(file->Fd, bytes.data() + got, wanted - got, offset + static_cast<std::int64_t>(got));
    // A read error or an early end of file stops the loop; what was read so far is still answered,
    // and only a block with no bytes fails.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) {
    errorCode = kReadFailed;
    errorText = "Cannot read file [" + remoteName + "].";
    return false;
  }
  if (got < wanted) bytes.resize(got);
  return true;
}

}  // namespace ferrolin

// The FileSize and FileBlock tasks over the node's file area, DIR/files/.
namespace ferrolin {
namespace {

class TFileTasks : public TTaskHandler {
 public:
  explicit TFileTasks(const TNodeSettings& settings)
      : area_(fs::path(settings.DataDir) / "files"), compress_mode_(settings.CompressMode) {}

  void Execute(TTaskRequest& request, TKvParcel& response) override {
    // The name arrives as a wide string and is turned into UTF-8 before it is split into parts.
    const std::string name = Utf8FromWide(request.Parcel.GetWideStringGoods("FileName"));
    std::string code, text;
    if (request.TaskId == TTaskId::FileSize) {
      std::int64_t size = 0;
      if (!area_.FileSize(name, size, code, text))
        return SetTaskFailure(response, code, ClientText(text));
      response.PutBooleanGoods("ProcessResult", true);
      response.PutInt64Goods("FileSize", size);
      return;
    }
    // One buffer per worker thread, reused block after block.
    static thread_local std::string bytes;
    if (!area_.ReadBlock(name, request.Parcel.GetInt64Goods("BlockOffset"),
                         request.Parcel.GetIntegerGoods("BlockSize"), bytes, code, text)) {
      return SetTaskFailure(response, code, ClientText(text));
    }
    // If the request asks for compression, the block is packed with the node's configured compress
    // mode; otherwise the raw bytes are sent.
    if (request.Parcel.GetBooleanGoods("IsCompressed")) {
      TMemoryStream plain(bytes), packed;
      if (!PackStream(compress_mode_, plain, packed)) {
        return SetTaskFailure(response, TFileArea::kReadFailed, "Compress file block failed.");
      }
      return PutBlock(response, packed.Bytes());
    }
    PutBlock(response, bytes);
  }

 private:
  static void PutBlock(TKvParcel& response, std::string_view bytes) {
    response.PutBooleanGoods("ProcessResult", true);
    // ProcessResult is put as true first; if BlockData cannot be put, SetTaskFailure then puts
    // ProcessResult false with the error goods.
    if (!response.PutBinaryGoods("BlockData", bytes)) {
      SetTaskFailure(response, TFileArea::kReadFailed, "Cannot send file block.");
    }
  }

  TFileArea area_;
  std::string compress_mode_;
};

// With client access, these tasks accept the credentials that every installed client carries, not
// only an operator's.
const TTaskHandlerRegistration kFileTasks(
    {TTaskId::FileSize, TTaskId::FileBlock},
    [](TNodeServices& node) { return std::make_shared<TFileTasks>(node.Settings()); },
    TTaskAccess::Client);

}  // namespace
}  // namespace ferrolin
