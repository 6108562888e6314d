// Writes the version information resource of a program at build time:
//   ferrolin-versioninfo <output file> <product name> <version, e.g. 2.32> <file description>
#include <cstdio>
#include <fstream>
#include <string>

#include "uninstall/VersionInfo.h"

// Writes the version resource at build time from its four arguments. The version string fills both
// FileVersion and ProductVersion, the product name fills ProductName and the description fills
// FileDescription, all in one string table. A wrong argument count exits with 2, and a failed
// write exits with 1.
int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <output> <product name> <version> <file description>\n",
                 argv[0]);
    return 2;
  }
  ferrolin::TVersionFields fields;
  unsigned major = 0, minor = 0;
  // Only major and minor are parsed: "2.32" gives 2 and 32, "2" leaves minor at 0, and unparsable
  // text leaves both at 0.
  std::sscanf(argv[3], "%u.%u", &major, &minor);
  fields.Major = static_cast<std::uint16_t>(major);
  fields.Minor = static_cast<std::uint16_t>(minor);
  fields.Strings = {{"FileDescription", argv[4]},
                    {"FileVersion", argv[3]},
                    {"ProductName", argv[2]},
                    {"ProductVersion", argv[3]}};
  const std::string resource = ferrolin::BuildVersionInfo({fields});
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  if (!out.write(resource.data(), static_cast<std::streamsize>(resource.size()))) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
