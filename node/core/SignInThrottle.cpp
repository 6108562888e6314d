/*
 * Keeps failure records in one map under mutex_, each keyed by a text that marks its kind: an id
 * and address pair, an id alone or an address alone. Failed counts the pair and, for guarded ids,
 * the id and the address as well; Admits checks the pair's wait first, and for guarded ids a
 * recent success of the pair skips the other two. Record bounds the map, and Prune drops records
 * that have been quiet for kMemory.
 */
#include "node/core/SignInThrottle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace ferrolin {
namespace {

// How long a record is kept after its wait ended: a guesser that pauses briefly is still known.
constexpr std::chrono::minutes kMemory{15};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Ids are compared without regard to case, as the settings do; the separator cannot occur in an
// address.
std::string PairKey(const std::string& id, const std::string& address) {
  return "p " + address + " " + Lower(id);
}
std::string IdKey(const std::string& id) {
  return "i " + Lower(id);
}
std::string AddressKey(const std::string& address) {
  return "a " + address;
}

}  // namespace

bool TSignInThrottle::Waits(const std::string& key, TClock::time_point now) const {
  const auto it = records_.find(key);
  return it != records_.end() && now < it->second.Until;
}

TSignInThrottle::TRecord& TSignInThrottle::Record(const std::string& key) {
  // When the map is full and the key is new, the record whose latest time is earliest goes first;
  // finding it scans every record, which happens only at the cap.
  if (records_.size() >= kMaxRecords && !records_.contains(key)) {
    const auto oldest = std::min_element(records_.begin(), records_.end(), [](auto& a, auto& b) {
      return std::max({a.second.Until, a.second.Seen, a.second.TrustedUntil}) <
             std::max({b.second.Until, b.second.Seen, b.second.TrustedUntil});
    });
    records_.erase(oldest);
  }
  return records_[key];
}

void TSignInThrottle::Count(const std::string& key, int freeFailures, TClock::time_point now) {
  TRecord& record = Record(key);
  ++record.Failures;
  record.Seen = std::max(record.Seen, now);
  const int beyond = record.Failures - freeFailures;
  if (beyond < 0) return;
  // With kFreeFailures 5, the fifth failure gives beyond 0 and a 2 s wait, the sixth 4 s, the
  // seventh 8 s; from the thirteenth on, 2 s shifted by 8 is 512 s and is cut to kMaxWait, 300 s.
  // The shift stops at 16 so the multiplication cannot overflow.
  const auto wait = kFirstWait * (std::int64_t{1} << std::min(beyond, 16));
  record.Until = now + std::min<TClock::duration>(wait, kMaxWait);
}

bool TSignInThrottle::Admits(const std::string& id, const std::string& address, bool guarded,
                             TClock::time_point now) {
  std::lock_guard lock(mutex_);
  const std::string pair = PairKey(id, address);
  if (Waits(pair, now)) return false;
  if (!guarded) return true;
  const auto it = records_.find(pair);
  // A pair trusted by a recent success skips the id-wide and address-wide waits; its own pair
  // wait, checked above, still applies.
  if (it != records_.end() && now < it->second.TrustedUntil) return true;
  return !Waits(IdKey(id), now) && !Waits(AddressKey(address), now);
}

void TSignInThrottle::Failed(const std::string& id, const std::string& address, bool guarded,
                             TClock::time_point now) {
  std::lock_guard lock(mutex_);
  Count(PairKey(id, address), kFreeFailures, now);
  if (!guarded) return;
  Count(IdKey(id), kFreeWideFailures, now);
  Count(AddressKey(address), kFreeWideFailures, now);
}

void TSignInThrottle::Succeeded(const std::string& id, const std::string& address,
                                TClock::time_point now) {
  std::lock_guard lock(mutex_);
  TRecord& record = Record(PairKey(id, address));
  record.Failures = 0;
  // Until goes back to the clock's epoch, so Waits finds no wait for this pair from now on.
  record.Until = {};
  record.Seen = std::max(record.Seen, now);
  record.TrustedUntil = std::max(record.TrustedUntil, now + kMemory);
}

void TSignInThrottle::Prune(TClock::time_point now) {
  std::lock_guard lock(mutex_);
  std::erase_if(records_, [&](const auto& entry) {
    // A record goes once kMemory has passed since the later of its wait's end and its last
    // activity, and its trust has run out too.
    return std::max(entry.second.Until, entry.second.Seen) + kMemory < now &&
           entry.second.TrustedUntil < now;
  });
}

std::string AddressOfPeer(const std::string& peer) {
  return peer.substr(0, peer.rfind(':'));
}

std::string AddressGroup(const std::string& address) {
  in6_addr v6{};
  // Text that does not parse as IPv6, such as a plain IPv4 address, is returned unchanged.
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    return text;
  }
  char text[32];
  // The first eight bytes as four zero-padded hex groups, e.g. "2001:0db8:0000:0001::/64": 24
  // characters, which fit the 32-byte buffer with the terminator.
  std::snprintf(text, sizeof text, "%02x%02x:%02x%02x:%02x%02x:%02x%02x::/64", v6.s6_addr[0],
                v6.s6_addr[1], v6.s6_addr[2], v6.s6_addr[3], v6.s6_addr[4], v6.s6_addr[5],
                v6.s6_addr[6], v6.s6_addr[7]);
  return text;
}

}  // namespace ferrolin
