// The uninstaller's two readers of bytes it did not write itself: the version resource and the log.
#include <cstddef>
#include <cstdint>
#include <string>

#include "uninstall/UninstallLog.h"
#include "uninstall/VersionInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  ferrolin::ProductNameFromVersionInfo(bytes);
  ferrolin::DecodeLogText(bytes);
  return 0;
}
