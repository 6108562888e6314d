/*
 * Tracks sign-in failures per address. Admits reads the wait that Failed computes, Succeeded
 * forgets the address, and Prune drops stale records.
 */
#include "node/SignInThrottle.h"

#include <algorithm>

namespace ferrolin {
namespace {

// How long a record is kept after its wait ended: a guesser that pauses briefly is still known.
constexpr std::chrono::minutes kMemory{15};

}  // namespace

bool TSignInThrottle::Admits(const std::string& address, TClock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(address);
  return it == records_.end() || now >= it->second.Until;
}

void TSignInThrottle::Failed(const std::string& address, TClock::time_point now) {
  std::lock_guard lock(mutex_);
  // A full table makes room for a new address by evicting the record whose wait ends earliest.
  if (records_.size() >= kMaxAddresses && !records_.contains(address)) {
    const auto oldest = std::min_element(records_.begin(), records_.end(), [](auto& a, auto& b) {
      return a.second.Until < b.second.Until;
    });
    records_.erase(oldest);
  }
  TRecord& record = records_[address];
  ++record.Failures;
  // Failures 1–4 leave Until at now. The fifth waits 2 s, the sixth 4 s, and so on to the twelfth
  // at 256 s. From the thirteenth on, the 512 s result is capped at 300 s. Capping the shift at 16
  // keeps it from overflowing.
  const int beyond = record.Failures - kFreeFailures;
  if (beyond < 0) {
    record.Until = now;
    return;
  }
  const auto wait = kFirstWait * (std::int64_t{1} << std::min(beyond, 16));
  record.Until = now + std::min<TClock::duration>(wait, kMaxWait);
}

void TSignInThrottle::Succeeded(const std::string& address) {
  std::lock_guard lock(mutex_);
  records_.erase(address);
}

void TSignInThrottle::Prune(TClock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(records_, [&](const auto& entry) { return entry.second.Until + kMemory < now; });
}

std::string AddressOfPeer(const std::string& peer) {
  // Without a ':', npos keeps the whole string. "[::1]:80" yields "[::1]".
  return peer.substr(0, peer.rfind(':'));
}

}  // namespace ferrolin
