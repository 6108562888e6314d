// Any statement text through the node's dialect rewriting: it never fails, and a text that names
// neither rewritten function comes back unchanged.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "node/sql/SqlTranslator.h"

namespace {

bool Mentions(std::string text, const std::string& lowerWord) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find(lowerWord) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string sql(reinterpret_cast<const char*>(data), size);
  const std::string translated = ferrolin::TranslateSql(sql);
  if (!Mentions(sql, "getdate") && !Mentions(sql, "convert") && translated != sql) std::abort();
  return 0;
}
