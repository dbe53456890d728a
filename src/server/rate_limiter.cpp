#include "server/rate_limiter.hpp"

#include <algorithm>

namespace marlune::server {

namespace {

double refilled(const RateLimit& limit, const RateLimiter::Bucket& bucket,
                RateLimiter::Clock::time_point now) {
  const std::chrono::duration<double, std::ratio<60>> minutes = now - bucket.updated;
  return std::min(limit.burst, bucket.tokens + minutes.count() * limit.per_minute);
}

// Room for one more bucket: the full ones go first, and all of them when none is full.
void make_room(RateLimiter& limiter, RateLimiter::Clock::time_point now) {
  if (limiter.buckets.size() < limiter.most_tracked) return;
  std::erase_if(limiter.buckets, [&](const auto& entry) {
    return refilled(limiter.limit, entry.second, now) >= limiter.limit.burst;
  });
  if (limiter.buckets.size() >= limiter.most_tracked) limiter.buckets.clear();
}

}  // namespace

bool allow(RateLimiter& limiter, const std::string& who, RateLimiter::Clock::time_point now) {
  if (limiter.limit.per_minute <= 0) return true;
  const std::lock_guard lock(limiter.mutex);
  auto found = limiter.buckets.find(who);
  if (found == limiter.buckets.end()) {
    make_room(limiter, now);
    found = limiter.buckets.emplace(who, RateLimiter::Bucket{limiter.limit.burst, now}).first;
  }
  RateLimiter::Bucket& bucket = found->second;
  bucket.tokens = refilled(limiter.limit, bucket, now);
  bucket.updated = now;
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

bool is_spent(RateLimiter& limiter, const std::string& who, RateLimiter::Clock::time_point now) {
  if (limiter.limit.per_minute <= 0) return false;
  const std::lock_guard lock(limiter.mutex);
  const auto found = limiter.buckets.find(who);
  return found != limiter.buckets.end() && refilled(limiter.limit, found->second, now) < 1;
}

}  // namespace marlune::server
