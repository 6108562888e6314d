// The subcommands of ferrolin-kv. Each one receives the arguments after its name, reads standard
// input and writes standard output as its --help says, reports problems on standard error and
// returns the exit code: 0 done, 1 the input or the operation failed, 2 the command line was wrong.
//
// Adding a subcommand: declare its function here (in its group), define it in the group's .cpp and
// add one line to the table in KvMain.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ferrolin::kv {

using TArgs = std::vector<std::string>;
using TCommandFunction = int (*)(const TArgs& args);

struct TCommand {
  std::string_view Name;
  std::string_view Summary;
  TCommandFunction Run;
};

// Encoding (EncodingCommands.cpp).
int EncryptCommand(const TArgs& args);
int DecryptCommand(const TArgs& args);
int LzoPackCommand(const TArgs& args);
int LzoUnpackCommand(const TArgs& args);
int GzipPackCommand(const TArgs& args);
int GzipUnpackCommand(const TArgs& args);
int ParcelBuildCommand(const TArgs& args);
int ParcelDumpCommand(const TArgs& args);
int JsonCheckCommand(const TArgs& args);

// Network (NetworkCommands.cpp).
int ListenCommand(const TArgs& args);

// Services (ServiceCommands.cpp).
int SqlCommand(const TArgs& args);
int IniCommand(const TArgs& args);
int DownloadCommand(const TArgs& args);

}  // namespace ferrolin::kv
