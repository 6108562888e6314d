// ferrolin-node: a middleware node for the Ferrolin client (see node/server/Node.h), `push`, which
// hands a running node a notice, `publish`, which puts a new client version into its file area,
// `rollout`, which steers how many clients read it, and `keygen`, which makes the key that signs
// what is published.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "node/commands/KeygenCommand.h"
#include "node/commands/PublishCommand.h"
#include "node/commands/PushCommand.h"
#include "node/commands/StatusCommand.h"
#include "node/ini/Rollout.h"
#include "node/server/Node.h"
#include "node/sql/StatementAllowlist.h"
#include "platform/SignalWatch.h"

namespace {

const char kUsage[] =
    "usage: ferrolin-node [--data DIR] [--config FILE] [--listen ADDR] [--addressing-port N]\n"
    "                     [--task-port N] [--message-port N]   (port 0: a free port, named in\n"
    "                     the log) [--database postgresql://USER:PASSWORD@HOST/DB]\n"
    "                     [--metrics [ADDRESS:]PORT]\n"
    "       ferrolin-node push [--to CODE] --title T --title-url U --nr N --nr-url V [options]\n"
    "       ferrolin-node publish [--data DIR] [--database URL] [--sign-key KEY]\n"
    "                             [--rollout PERCENT] --version V FILE\n"
    "       ferrolin-node rollout [--data DIR] [--percent N | --halt | --resume]\n"
    "       ferrolin-node keygen --out DIR\n"
    "       ferrolin-node status [--data DIR] [--metrics ADDRESS:PORT]\n"
    "       ferrolin-node statements [--data DIR] [--config FILE]\n"
    "DIR (default: the current folder) holds ferrolin-node.conf, the database ferrolin.sqlite and\n"
    "the served files under files/; push takes the node's options to find it and signs with the\n"
    "operator credentials in DIR/ferrolin-node.operator, made at the node's first start; publish\n"
    "puts FILE into files/upgradefiles/ as the clients' new program version V, signed with KEY,\n"
    "the release.key that keygen makes in its --out folder (with release.pub for the clients), to\n"
    "PERCENT % of the clients at first; rollout shows, widens, halts or resumes that share;\n"
    "statements prints the statement shapes the client credentials may run (client_statements,\n"
    "else built in).\n"
    "--config FILE reads the settings from FILE instead of DIR/ferrolin-node.conf.\n"
    "--metrics: an HTTP port for monitoring (/metrics for Prometheus, /healthz, /readyz), on\n"
    "loopback unless an address is given; status summarises a running node from it.\n"
    "--database: a PostgreSQL database instead of ferrolin.sqlite, shared by the nodes of a\n"
    "cluster (clients spread over them, pushes reach all); unreachable at start: status 1.\n"
    "Exit status: 0 stopped by SIGTERM or SIGINT, 2 bad options or settings, 3 a port cannot be\n"
    "bound, 4 the data folder cannot be made or written, 1 any other failure.\n";

int ExitStatus(ferrolin::TStartFailure failure) {
  switch (failure) {
    case ferrolin::TStartFailure::None:
      return 0;
    case ferrolin::TStartFailure::Port:
      return 3;
    case ferrolin::TStartFailure::DataFolder:
      return 4;
    case ferrolin::TStartFailure::Other:
      break;
  }
  return 1;
}

// Hundreds of sessions need more descriptors than the usual soft limit.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Block answers of up to a few MiB are made on the task workers and freed on the loop thread, one
// per block. With glibc's defaults, large ones are mapped and unmapped each time, or the workers'
// heaps are trimmed after them, and the next block faults the same pages in again; kept, they are
// reused. The ceiling stays above the largest answer a task may give.
void KeepAnswerBuffers() {
  constexpr int kKeep = 64 << 20;
  mallopt(M_MMAP_THRESHOLD, kKeep);
  mallopt(M_TRIM_THRESHOLD, kKeep);
}

// The shapes of the client statements in force, one a line: a file of them is a valid
// client_statements file.
int PrintStatements(const std::vector<std::string>& args) {
  ferrolin::TNodeSettings settings;
  std::string error;
  if (error = ferrolin::LoadNodeSettings(args, settings); !error.empty()) {
    std::cerr << "ferrolin-node statements: " << error << "\n";
    return 2;
  }
  const auto list = ferrolin::ClientStatementsOf(settings, error);
  if (!list) {
    std::cerr << "ferrolin-node statements: " << error << "\n";
    return 2;
  }
  std::cout << "# " << list->Shapes().size() << " statement shapes from "
            << (settings.ClientStatementsFile.empty() ? std::string("the built-in list")
                                                      : settings.ClientStatementsFile)
            << "; '?' is any quoted text, ? any number, each at most " << list->LiteralCap()
            << " bytes\n";
  for (const std::string& shape : list->Shapes()) std::cout << shape << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "push") {
    return ferrolin::RunPushCommand({args.begin() + 1, args.end()});
  }
  if (!args.empty() && args[0] == "publish") {
    return ferrolin::RunPublishCommand({args.begin() + 1, args.end()});
  }
  if (!args.empty() && args[0] == "status") {
    return ferrolin::RunStatusCommand({args.begin() + 1, args.end()});
  }
  if (!args.empty() && args[0] == "statements")
    return PrintStatements({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "keygen") {
    return ferrolin::RunKeygenCommand({args.begin() + 1, args.end()});
  }
  if (!args.empty() && args[0] == "rollout") {
    return ferrolin::RunRolloutCommand({args.begin() + 1, args.end()});
  }
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  ferrolin::TNodeSettings settings;
  if (std::string error = ferrolin::LoadNodeSettings(args, settings); !error.empty()) {
    ferrolin::NodeLog(ferrolin::TLogLevel::Error, error);
    std::cerr << kUsage;
    return 2;
  }
  RaiseDescriptorLimit();
  KeepAnswerBuffers();
  // Termination signals are taken by one thread that stops the node; the others never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  {
    ferrolin::TNode node(settings);
    // A signal during the start (which may wait on a database) ends the program at once: nothing
    // is served yet, and what the start was writing is left to the database's own recovery.
    enum class TPhase { Starting, Serving, Failed };
    std::mutex phaseMutex;
    TPhase phase = TPhase::Starting;
    const ferrolin::TSignalWatch stopper(signals, [&](int received) {
      std::lock_guard lock(phaseMutex);
      if (phase == TPhase::Starting) {
        ferrolin::NodeLog("stopping on signal " + std::to_string(received) + " during the start");
        std::_Exit(0);
      }
      if (phase != TPhase::Serving) return;  // the start failed: its status stands
      ferrolin::NodeLog("stopping on signal " + std::to_string(received));
      node.Stop();
    });
    const ferrolin::TStartError error = node.Open();
    {
      std::lock_guard lock(phaseMutex);
      phase = error ? TPhase::Failed : TPhase::Serving;
    }
    if (error) {
      ferrolin::NodeLog(ferrolin::TLogLevel::Error, error.Text);
      return ExitStatus(error.Failure);
    }
    node.Run();
  }  // the database and every socket are closed here
  ferrolin::NodeLog("stopped");
  return 0;
}
