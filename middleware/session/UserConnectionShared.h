// Helpers that the files of TUserConnection share (UserConnection*.cpp); nobody else includes it.
#pragma once

#include <strings.h>

#include <chrono>
#include <string>

#include "middleware/formats/KvCommon.h"

namespace ferrolin::user_connection {

inline bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

inline bool IsBlankOrAny(const std::string& address) {
  const std::string trimmed = TrimText(address);
  return trimmed.empty() || trimmed == "0.0.0.0";
}

}  // namespace ferrolin::user_connection
