// TSignInThrottle: slows password guessing per peer address. The first few failures of an address
// cost nothing; after them the address must wait before its next attempt is even checked, and
// each further failure doubles the wait up to a ceiling. A success forgets the address.
//
// Thread contract: any thread (the loop checks sign-ins, task workers check task credentials).
// Times are passed in, so that tests need no clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ferrolin {

class TSignInThrottle {
 public:
  using TClock = std::chrono::steady_clock;

  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kFirstWait{2};
  static constexpr std::chrono::seconds kMaxWait{300};
  // Addresses remembered at most; past it the quietest are forgotten first.
  static constexpr std::size_t kMaxAddresses = 65536;

  // Whether an attempt from `address` may be checked at `now`.
  bool Admits(const std::string& address, TClock::time_point now);
  void Failed(const std::string& address, TClock::time_point now);
  void Succeeded(const std::string& address);
  // Forgets addresses whose last wait ended long ago.
  void Prune(TClock::time_point now);

 private:
  struct TRecord {
    int Failures = 0;
    TClock::time_point Until;
  };

  std::mutex mutex_;
  std::unordered_map<std::string, TRecord> records_;
};

// "1.2.3.4" of "1.2.3.4:5678".
std::string AddressOfPeer(const std::string& peer);

}  // namespace ferrolin
