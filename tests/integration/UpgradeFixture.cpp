// A small program that upgrades itself: built twice (FIXTURE_VERSION 1 and 2). Every start appends
// "started vN" to fixture.log beside the program; "replace NEW" hands NEW to the upgrade engine,
// which ends this program and lets the restart batch put NEW in its place and start it.
#include <filesystem>
#include <fstream>
#include <string>

#include "middleware/services/KvUpgrade.h"
#include "platform/BatchRunner.h"
#include "platform/MessageLoop.h"

namespace {

void Log(const std::string& line) {
  const auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  std::ofstream(dir / "fixture.log", std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  ferrolin::RunBatchRunnerIfAsked(argc, argv);
  Log("started v" + std::to_string(FIXTURE_VERSION));
  if (argc < 3 || std::string(argv[1]) != "replace") return 0;
  ferrolin::TKvUpgrade upgrade;
  int result = 0;
  upgrade.BeforeRestart = [](ferrolin::TKvUpgrade*) { Log("before restart"); };
  upgrade.ReplaceSelfFail = [&result](ferrolin::TKvUpgrade*, const std::string& reason) {
    Log("replace failed: " + reason);
    result = 1;
  };
  upgrade.ReplaceSelfAndRestart(argv[2]);
  if (result == 0) ferrolin::MessageLoop::Current()->Run();  // until the engine's Quit
  return result;
}
