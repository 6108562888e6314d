// Helpers that the files of TUserConnection share (UserConnection*.cpp); nobody else includes it.
#pragma once

#include <strings.h>

#include <chrono>
#include <cmath>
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

// Whole seconds (rounded) since a steady-clock reading.
inline long long SecondsSince(std::chrono::steady_clock::rep since) {
  const auto then =
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
  return std::llround(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - then).count());
}

inline std::chrono::steady_clock::rep NowRep() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

}  // namespace ferrolin::user_connection
