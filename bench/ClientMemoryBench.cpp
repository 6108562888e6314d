// The client's memory once it has started and signed in, as the person at the desk runs it:
// - the built program, started from a program folder of its own, against a real ferrolin-node and
//   the demo portal (scripts/demo-portal, served on loopback), no outside geolocation service;
// - measured after the node's installation row says "在线" and the main process's resident size
//   has stopped moving (three samples a second apart within 512 KiB);
// - main RSS: VmRSS of the client's own process; PSS: the proportional set sizes of the client
//   and every process below it (Chromium's zygotes, renderer and utility processes) added up, so
//   libraries they share count once.
// Needs a display: run it as `scripts/with-display build/default/bench/ClientMemoryBench`, with no
// other Qt WebEngine program running (pages shared with one would lower the PSS figure).
// Goals: main RSS at most 185 MB, PSS with the helpers at most 220 MB.
#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/integration/NodeProcess.h"

namespace ferrolin {
namespace {

namespace fs = std::filesystem;
using testing::TNodeProcess;

constexpr int kWaitMs = 60000;

// The first number after `field` in /proc/<pid>/<file>, in KiB; 0 when the process is gone.
long ProcField(pid_t pid, const char* file, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return 0;
}

pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// `root` and every process descended from it.
std::vector<pid_t> ProcessTree(pid_t root) {
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    parents[pid] = ParentOf(pid);
  }
  std::vector<pid_t> tree = {root};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, parent] : parents) {
      if (parent == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

bool Answers(int port) {
  QTcpSocket socket;
  socket.connectToHost(QStringLiteral("127.0.0.1"), port);
  return socket.waitForConnected(200);
}

void WriteText(const QString& path, const std::string& text) {
  QFile file(path);
  if (file.open(QIODevice::WriteOnly)) file.write(text.data(), static_cast<qint64>(text.size()));
}

int Run() {
  TNodeProcess node;
  if (!node.Start()) return std::cerr << "ferrolin-node did not come up\n", 1;

  QProcess portal;
  const int portalPort = testing::FreePort();
  portal.start(QStringLiteral("python3"),
               {"-m", "http.server", QString::number(portalPort), "--bind", "127.0.0.1",
                "--directory", FERROLIN_SOURCE_DIR "/scripts/demo-portal"});
  if (!QTest::qWaitFor([&] { return Answers(portalPort); }, kWaitMs))
    return std::cerr << "the demo portal did not come up\n", 1;

  QTemporaryDir folder;
  const QString program = folder.filePath(QStringLiteral("ferrolin"));
  QFile::copy(FERROLIN_CLIENT_DIR "/ferrolin", program);
  QFile::copy(FERROLIN_CLIENT_DIR "/404.html", folder.filePath(QStringLiteral("404.html")));
  WriteText(
      folder.filePath(QStringLiteral("confing.ini")),
      "[server]\r\naddress=127.0.0.1\r\naddressing_port=" + std::to_string(node.AddressingPort) +
          "\r\nmessage_port=" + std::to_string(node.MessagePort) +
          "\r\ntask_port=" + std::to_string(node.TaskPort) + "\r\n[hosts]\r\nportal=127.0.0.1:" +
          std::to_string(portalPort) + "\r\ngeo=127.0.0.1:9\r\n");
  QDir(folder.path()).mkpath(QStringLiteral("home"));
  QDir(folder.path()).mkpath(QStringLiteral("run"));

  QProcess client;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", folder.filePath(QStringLiteral("home")));
  env.insert("XDG_RUNTIME_DIR", folder.filePath(QStringLiteral("run")));
  if (::geteuid() == 0) env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
  client.setProcessEnvironment(env);
  client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  client.start(program, {});
  if (!client.waitForStarted()) return std::cerr << "the client did not start\n", 1;
  const auto pid = static_cast<pid_t>(client.processId());

  const bool signedIn = QTest::qWaitFor(
      [&] {
        const auto rows = node.QueryDatabase("select zxf from Table_installation");
        return rows.size() == 1 && rows[0].at("zxf") == "在线";
      },
      kWaitMs);
  if (!signedIn) return std::cerr << "the client did not sign in\n", 1;

  long rss = ProcField(pid, "status", "VmRSS:");
  for (int steady = 0, second = 0; steady < 3 && second < kWaitMs / 1000; ++second) {
    QTest::qWait(1000);
    const long now = ProcField(pid, "status", "VmRSS:");
    steady = std::labs(now - rss) < 512 ? steady + 1 : 0;
    rss = now;
  }

  long pss = 0;
  const auto tree = ProcessTree(pid);
  for (pid_t member : tree) pss += ProcField(member, "smaps_rollup", "Pss:");

  std::printf("Client after start and sign-in (%zu processes):\n", tree.size());
  std::printf("  main process RSS:        %6.1f MB (goal: at most 185)\n", rss / 1024.0);
  std::printf("  PSS with its helpers:    %6.1f MB (goal: at most 220)\n", pss / 1024.0);

  ::kill(pid, SIGTERM);
  client.waitForFinished(kWaitMs);
  portal.terminate();
  portal.waitForFinished();
  return 0;
}

}  // namespace
}  // namespace ferrolin

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  return ferrolin::Run();
}
