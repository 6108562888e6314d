// A small program that upgrades itself: built three times (FIXTURE_VERSION 1, 2 and 3). Every start
// appends "started vN" to fixture.log beside the program. Version 3 is a broken release: it ends
// with status 1 at once. The others, started by a hand-over, say they have signed in; started
// after a rollback, they log which version failed. "replace NEW [SHA256]" hands NEW to the upgrade
// engine, which ends this program and lets the hand-over put NEW in its place and start it.
#include <filesystem>
#include <fstream>
#include <string>

#include "middleware/services/HandOver.h"
#include "middleware/services/KvUpgrade.h"
#include "platform/MessageLoop.h"

namespace {

void Log(const std::string& line) {
  const auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  std::ofstream(dir / "fixture.log", std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  ferrolin::RunHandOverIfAsked(argc, argv);
  Log("started v" + std::to_string(FIXTURE_VERSION));
  if (FIXTURE_VERSION == 3) return 1;
  if (const auto rollback = ferrolin::TakeRollback()) {
    Log("rolled back " + rollback->Version + ": " + rollback->Reason);
  }
  if (ferrolin::StartedByHandOver()) {
    Log("signed in");
    ferrolin::HandOverSignedIn();
  }
  if (argc < 3 || std::string(argv[1]) != "replace") return 0;
  ferrolin::TKvUpgrade upgrade;
  int result = 0;
  upgrade.BeforeRestart = [](ferrolin::TKvUpgrade*) { Log("before restart"); };
  upgrade.ReplaceSelfFail = [&result](ferrolin::TKvUpgrade*, const std::string& reason) {
    Log("replace failed: " + reason);
    result = 1;
  };
  upgrade.ReplaceSelfAndRestart(argv[2], argc > 3 ? argv[3] : "", "9.9");
  if (result == 0) ferrolin::MessageLoop::Current()->Run();  // until the engine's Quit
  return result;
}
