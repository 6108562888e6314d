// ferrolin-kv: the operator's command-line tool. Dispatches to the subcommand named by the first
// argument; each subcommand has its own --help.
#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>

#include "tools/Commands.h"

namespace ferrolin::kv {
namespace {

// main matches the first argument exactly against Name and passes the remaining arguments to Run.
// The help lists the commands in this order.
constexpr TCommand kCommands[] = {
    {"encrypt", "encipher standard input with the text cipher", EncryptCommand},
    {"decrypt", "decipher text-cipher text from standard input", DecryptCommand},
    {"lzo-pack", "compress standard input with the LZO codec", LzoPackCommand},
    {"lzo-unpack", "decompress an LZO stream from standard input", LzoUnpackCommand},
    {"gzip-pack", "compress standard input with the gzip codec", GzipPackCommand},
    {"gzip-unpack", "decompress a gzip stream from standard input", GzipUnpackCommand},
    {"parcel-build", "build a parcel image or packet from a JSON list of goods",
     ParcelBuildCommand},
    {"parcel-dump", "list the goods of a parcel image or packet as JSON", ParcelDumpCommand},
    {"json-check", "read a module list file and print its modules", JsonCheckCommand},
    {"listen", "hold a session with a node and print its events as JSON lines", ListenCommand},
    {"sql", "run a statement on a node's database", SqlCommand},
    {"ini", "read a value of an INI file on a node", IniCommand},
    {"download", "download a file from a node's file area", DownloadCommand},
};

void PrintProgramHelp(std::ostream& out) {
  out << "Usage: ferrolin-kv COMMAND [OPTIONS]\n"
         "The Ferrolin middleware operator's tool.\n\nCommands:\n";
  for (const auto& command : kCommands) {
    out << "  " << command.Name
        << std::string(16 - std::min<std::size_t>(command.Name.size(), 15), ' ') << command.Summary
        << "\n";
  }
  out << "\nRun 'ferrolin-kv COMMAND --help' for the options of a command.\n";
}

}  // namespace
}  // namespace ferrolin::kv

int main(int argc, char** argv) {
  using namespace ferrolin::kv;
  // With no command, the help goes to standard error and the exit code is 2, the same as for an
  // unknown command.
  if (argc < 2) {
    PrintProgramHelp(std::cerr);
    return 2;
  }
  const std::string_view name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    PrintProgramHelp(std::cout);
    return 0;
  }
  for (const auto& command : kCommands) {
    // argv + 2 skips the program name and the command, so each subcommand parses only its own
    // arguments.
    if (command.Name == name) return command.Run(TArgs(argv + 2, argv + argc));
  }
  std::cerr << "ferrolin-kv: unknown command '" << name << "'\n"
            << "Try 'ferrolin-kv --help'.\n";
  return 2;
}
