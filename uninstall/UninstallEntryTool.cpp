// Writes the product's uninstall entry into a machine-wide registry store at install time:
//   ferrolin-uninstallentry <machine-wide root> <product name> <name>=<text>...
// The entry is the key the uninstaller removes; each value is a string.
#include <cstdio>
#include <string>

#include "platform/RegistryStore.h"
#include "uninstall/UninstallSteps.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <machine-wide root> <product name> <name>=<text>...\n",
                 argv[0]);
    return 2;
  }
  const ferrolin::RegistryStore store({{}, argv[1]});
  auto key = store.OpenKey(ferrolin::RegistryHive::LocalMachine,
                           std::string(ferrolin::kUninstallKeyPrefix) + argv[2], true);
  if (!key) {
    std::fprintf(stderr, "%s: cannot create the uninstall entry under %s\n", argv[0], argv[1]);
    return 1;
  }
  for (int i = 3; i < argc; ++i) {
    const std::string value = argv[i];
    const std::size_t equals = value.find('=');
    if (equals == std::string::npos || equals == 0) {
      std::fprintf(stderr, "%s: expected <name>=<text>, got %s\n", argv[0], argv[i]);
      return 2;
    }
    if (!key->WriteString(value.substr(0, equals), value.substr(equals + 1))) {
      std::fprintf(stderr, "%s: cannot write %s under %s\n", argv[0], argv[i], argv[1]);
      return 1;
    }
  }
  return 0;
}
