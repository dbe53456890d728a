// Rate limits of /verifykey: a token bucket per client address and one per key, so one client
// or one leaked key cannot hammer the key lookup. Buckets live in memory, each instance its own;
// the number tracked is bounded, and full buckets are the first forgotten.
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

}  // namespace marlune::server
