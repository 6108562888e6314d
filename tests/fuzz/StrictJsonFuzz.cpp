// Reads arbitrary text with ferrolin-kv's strict JSON reader; every string it accepts must come
// back unchanged through the string writer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/StrictJson.h"

using namespace ferrolin::kv;

namespace {

void CheckStrings(const TJsonValue& value) {
  if (value.Kind == TJsonValue::TKind::String) {
    std::string error;
    const auto again = ParseStrictJson(JsonQuote(value.String), error);
    if (!again || again->String != value.String) std::abort();
  }
  for (const auto& item : value.Items) CheckStrings(item);
  for (const auto& member : value.Members) CheckStrings(member.Value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  const auto value =
      ParseStrictJson(std::string_view(reinterpret_cast<const char*>(data), size), error);
  if (value) {
    CheckStrings(*value);
  } else if (error.empty()) {
    std::abort();
  }
  return 0;
}
