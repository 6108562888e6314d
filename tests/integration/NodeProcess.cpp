#include "tests/integration/NodeProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "middleware/formats/PackStream.h"

extern char** environ;

namespace ferrolin::testing {
namespace {

const std::string kNodeProgram = std::string(FERROLIN_BINARY_DIR) + "/node/ferrolin-node";

int ConnectLoopback(int port, const char* from = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  if (from && (inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
               bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0)) {
    close(fd);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

pid_t Spawn(const std::vector<std::string>& argv, int outFd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outFd, 2);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  close(fd);
  return ntohs(addr.sin_port);
}

std::unique_ptr<TRecordset> AnswerRecords(TKvParcel& answer) {
  TMemoryStream packed, xml;
  answer.GetStreamGoods("Dataset", packed);
  std::unique_ptr<TRecordset> rows;
  if (!UnpackStream("GZIP", packed, xml) || !RecordsetFromStream(xml, rows)) return nullptr;
  return rows;
}

int RunProgram(const std::vector<std::string>& argv, std::string* out) {
  char path[] = "/tmp/ferrolin-out-XXXXXX";
  const int fd = mkstemp(path);
  const pid_t pid = Spawn(argv, fd);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  close(fd);
  if (out) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    *out = text.str();
  }
  unlink(path);
  if (pid <= 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<std::string> PromtoolProblems(const std::string& text) {
  if (access("/usr/bin/promtool", X_OK) != 0) return std::nullopt;
  char path[] = "/tmp/ferrolin-scrape-XXXXXX";
  const int fd = mkstemp(path);
  close(fd);
  std::ofstream(path, std::ios::binary) << text;
  std::string verdict;
  const int status = RunProgram(
      {"/bin/sh", "-c", std::string("/usr/bin/promtool check metrics < '") + path + "'"}, &verdict);
  unlink(path);
  if (status != 0 && verdict.empty()) verdict = "promtool ended with " + std::to_string(status);
  return verdict;
}

TNodeProcess::TNodeProcess() {
  char dir[] = "/tmp/ferrolin-node-XXXXXX";
  DataDir = mkdtemp(dir);
  LogFile = DataDir + "/node.log";
}

TNodeProcess::~TNodeProcess() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(DataDir, ignored);
}

std::vector<std::string> TNodeProcess::PortArgs() const {
  return {"--data",
          DataDir,
          "--addressing-port",
          std::to_string(AddressingPort),
          "--task-port",
          std::to_string(TaskPort),
          "--message-port",
          std::to_string(MessagePort)};
}

// The first start binds free ports (0) and learns them from the node's "serving on" line, so no
// other process can take them between choosing and binding; later starts reuse them.
bool TNodeProcess::Start() {
  const off_t logStart = [this] {
    std::error_code error;
    const auto size = std::filesystem::file_size(LogFile, error);
    return error ? off_t{0} : static_cast<off_t>(size);
  }();
  if (!Launch()) return false;
  for (int i = 0; i < 400; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::ifstream file(LogFile);
    file.seekg(logStart);
    for (std::string line; std::getline(file, line);) {
      const std::size_t at = line.find("serving on ");
      if (at == std::string::npos) continue;
      const std::size_t ports = line.find(": addressing ", at);
      if (ports != std::string::npos &&
          std::sscanf(line.c_str() + ports, ": addressing %d, task %d, message %d", &AddressingPort,
                      &TaskPort, &MessagePort) == 3) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

bool TNodeProcess::Launch() {
  std::vector<std::string> argv;
  // prlimit sets the limit and executes the node in its place, so the pid is the node's.
  if (DescriptorLimit > 0) {
    const std::string limit = std::to_string(DescriptorLimit);
    argv = {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit, "--"};
  }
  argv.push_back(kNodeProgram);
  for (auto& a : PortArgs()) argv.push_back(a);
  argv.insert(argv.end(), ExtraArgs.begin(), ExtraArgs.end());
  const int log = open(LogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_ = Spawn(argv, log);
  close(log);
  return pid_ > 0;
}

void TNodeProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool TNodeProcess::StopWithin(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return true;
  // A pidfd turns readable when the process ends, so the wait needs no polling.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  kill(pid_, SIGTERM);
  pollfd p{pidfd, POLLIN, 0};
  const bool ended = pidfd >= 0 && poll(&p, 1, static_cast<int>(limit.count())) == 1;
  if (pidfd >= 0) close(pidfd);
  if (!ended) kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = -1;
  return ended;
}

void TNodeProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int TNodeProcess::Push(const std::vector<std::string>& args, std::string* out) const {
  std::vector<std::string> argv{kNodeProgram, "push"};
  for (auto& a : args) argv.push_back(a);
  for (auto& a : PortArgs()) argv.push_back(a);
  return RunProgram(argv, out);
}

void TNodeProcess::WriteSettings(const std::string& text) const {
  std::ofstream(DataDir + "/ferrolin-node.conf") << text;
}

std::pair<std::string, std::string> TNodeProcess::OperatorCredentials() const {
  std::ifstream file(DataDir + "/ferrolin-node.operator");
  std::string line;
  while (std::getline(file, line)) {
    const auto eq = line.find(" = ");
    if (eq != std::string::npos && line[0] != '#') return {line.substr(0, eq), line.substr(eq + 3)};
  }
  return {};
}

std::vector<std::map<std::string, std::string>> TNodeProcess::QueryDatabase(
    const std::string& sql) const {
  std::vector<std::map<std::string, std::string>> rows;
  sqlite3* db = nullptr;
  const std::string path = DataDir + "/ferrolin.sqlite";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        auto& row = rows.emplace_back();
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
          const auto* text = sqlite3_column_text(statement, i);
          row[sqlite3_column_name(statement, i)] = text ? reinterpret_cast<const char*>(text) : "";
        }
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return rows;
}

int TNodeProcess::Publish(const std::string& version, const std::string& file, std::string* out,
                          const std::string& signKey) const {
  std::vector<std::string> argv{kNodeProgram, "publish", "--data", DataDir, "--version", version};
  if (!signKey.empty()) argv.insert(argv.end(), {"--sign-key", signKey});
  argv.push_back(file);
  return RunProgram(argv, out);
}

std::int64_t TNodeProcess::PeakMemoryKiB() const {
  if (pid_ <= 0) return -1;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return -1;
}

void TNodeProcess::ResetPeakMemory() const {
  if (pid_ > 0) std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5";
}

std::string TNodeProcess::SanitizerReport() const {
  std::ifstream file(LogFile);
  const std::string log{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  return log.find("Sanitizer") == std::string::npos ? std::string() : log;
}

TRawPeer::~TRawPeer() {
  Close();
}

bool TRawPeer::Connect(int port, const char* from) {
  Close();
  fd_ = ConnectLoopback(port, from);
  return fd_ >= 0;
}

void TRawPeer::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool TRawPeer::SendBytes(const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void TRawPeer::ShutdownSending() {
  shutdown(fd_, SHUT_WR);
}

bool TRawPeer::SendParcel(TKvParcel& parcel) {
  std::string packet;
  return parcel.SaveToPacket(packet) && SendBytes(packet);
}

bool TRawPeer::Receive(TKvParcel& parcel, const std::string& key,
                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string image;
  for (;;) {
    const auto result = cutter_.Next(image);
    if (result == TPacketCutter::TCutResult::Packet) break;
    if (result == TPacketCutter::TCutResult::Invalid) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    cutter_.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  parcel.Clear();
  parcel.SetCipherKey(key);
  return parcel.LoadFromBuffer(image);
}

bool TRawPeer::ClosedByPeer(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
}

}  // namespace ferrolin::testing
