// Rate limits of /verifykey: token buckets in memory, each instance its own; the number tracked
// is bounded, and full buckets are the first forgotten. Keys are 256-bit random, so guessing is
// no threat: the limits bound what one client learns and the noise it makes, and one client's
// wrong keys never refuse another's right key behind the same address (a carrier's NAT).
// A request is judged in this order:
//   1. a malformed body costs its address a token (400, or 429 once the address has none);
//   2. the key's hash is computed; a key whose own bucket is spent gets 429 before the lookup,
//      so a leaked key cannot hammer the store;
//   3. the lookup tells right from wrong: a wrong key costs its address a token (403, or 429
//      once the address has none); a right key costs its own bucket a token (429 when that is
//      spent, a code otherwise) and never its address's.
// So the per-address bucket counts failures only and the per-key bucket successes only: wrong
// keys make no bucket per key, and a right key is never refused for its address's failures.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace marlune::server {

struct RateLimit {
  double per_minute = 0;  // tokens added a minute; 0 turns the limit off
  double burst = 0;       // the bucket's size: what a quiet client may spend at once
};

struct RateLimiter {
  using Clock = std::chrono::steady_clock;
  struct Bucket {
    double tokens = 0;
    Clock::time_point updated;
  };

  RateLimit limit;
  std::size_t most_tracked = 100'000;
  std::mutex mutex;
  std::unordered_map<std::string, Bucket> buckets;
};

// Takes one token from `who`'s bucket at `now`; false when it is empty.
bool allow(RateLimiter& limiter, const std::string& who, RateLimiter::Clock::time_point now);

// True when `who` has a bucket with no whole token at `now`; takes nothing and tracks no one new.
bool is_spent(RateLimiter& limiter, const std::string& who, RateLimiter::Clock::time_point now);

}  // namespace marlune::server
