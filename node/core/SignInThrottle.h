// TSignInThrottle: slows password guessing. Failures are counted per credential (the id a peer
// names) and address, so that one id's failures never slow another's and another id's success
// never forgets them. The first few failures cost nothing; after them the pair must wait before
// its next attempt is even checked, and each further failure doubles the wait up to a ceiling.
//
// Guarded ids (an operator's, or one that names nobody) are also counted across addresses, per id
// and per address, so that a guesser gains nothing by changing its source address or the id it
// tries; an address that has signed in with the id recently is spared those two counts, so the
// real operator is not locked out by a guesser. The clients' own ids are public: guessing them
// is pointless, and counting them across addresses would let anyone lock every client out.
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
  // Free failures of a guarded id from all addresses, and of all guarded ids from one address.
  static constexpr int kFreeWideFailures = 20;
  static constexpr std::chrono::seconds kFirstWait{2};
  static constexpr std::chrono::seconds kMaxWait{300};
  // Records kept at most; past it the quietest are forgotten first.
  static constexpr std::size_t kMaxRecords = 65536;

  // Whether an attempt with `id` from `address` may be checked at `now`.
  bool Admits(const std::string& id, const std::string& address, bool guarded,
              TClock::time_point now);
  void Failed(const std::string& id, const std::string& address, bool guarded,
              TClock::time_point now);
  // Forgets the pair's failures and spares it the wide counts for a while; other pairs keep
  // theirs.
  void Succeeded(const std::string& id, const std::string& address, TClock::time_point now);
  // Forgets records whose last wait ended long ago.
  void Prune(TClock::time_point now);

 private:
  struct TRecord {
    int Failures = 0;
    // Attempts are checked against the times their threads took before the lock, so a record
    // must never make a wait out of "now": only a real wait moves Until.
    TClock::time_point Until;         // no attempt before
    TClock::time_point Seen;          // the last failure or success, for forgetting
    TClock::time_point TrustedUntil;  // pairs: signed in recently
  };

  bool Waits(const std::string& key, TClock::time_point now) const;
  void Count(const std::string& key, int freeFailures, TClock::time_point now);
  TRecord& Record(const std::string& key);

  std::mutex mutex_;
  std::unordered_map<std::string, TRecord> records_;
};

// "1.2.3.4" of "1.2.3.4:5678".
std::string AddressOfPeer(const std::string& peer);
// What counts as one peer: an IPv4 address as it is, an IPv6 address by its /64 prefix (one
// host's share), an IPv4-mapped IPv6 address as its IPv4 address.
std::string AddressGroup(const std::string& address);

}  // namespace ferrolin
