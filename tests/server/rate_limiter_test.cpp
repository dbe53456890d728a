// The token buckets of /verifykey: a burst, then refusals until time refills them, each client
// on its own, no limit when turned off, a bounded number of buckets, and a look at a bucket
// that takes nothing.
#include "server/rate_limiter.hpp"

#include <gtest/gtest.h>

namespace marlune::server {
namespace {

using std::chrono::seconds;

TEST(RateLimiter, AllowsABurstThenRefillsWithTime) {
  RateLimiter limiter;
  limiter.limit = {60, 3};  // one a second, three at once
  const auto start = RateLimiter::Clock::time_point() + seconds(1000);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(allow(limiter, "a", start)) << i;
  EXPECT_FALSE(allow(limiter, "a", start));
  EXPECT_TRUE(allow(limiter, "b", start));  // another client has its own bucket
  EXPECT_FALSE(allow(limiter, "a", start + std::chrono::milliseconds(900)));
  const auto refilled = start + std::chrono::milliseconds(1500);  // 0.9 + 0.6 tokens
  EXPECT_TRUE(allow(limiter, "a", refilled));
  EXPECT_FALSE(allow(limiter, "a", refilled));
  // A long quiet time refills the bucket to its size, no more.
  const auto later = start + seconds(3600);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(allow(limiter, "a", later)) << i;
  EXPECT_FALSE(allow(limiter, "a", later));
}

TEST(RateLimiter, ZeroRateIsNoLimit) {
  RateLimiter limiter;
  const auto now = RateLimiter::Clock::now();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(allow(limiter, "a", now));
  EXPECT_TRUE(limiter.buckets.empty());
}

TEST(RateLimiter, TracksABoundedNumberOfClientsAndKeepsTheEmptyBuckets) {
  RateLimiter limiter;
  limiter.limit = {1, 1};
  limiter.most_tracked = 10;
  const auto now = RateLimiter::Clock::time_point() + seconds(1000);
  EXPECT_TRUE(allow(limiter, "spent", now));
  for (int i = 0; i < 100; ++i) allow(limiter, "client-" + std::to_string(i), now + seconds(120));
  EXPECT_LE(limiter.buckets.size(), 10U);
  EXPECT_FALSE(allow(limiter, "client-99", now + seconds(120)));  // the newest are kept
}

TEST(RateLimiter, SpentTellsAnEmptyBucketWithoutTakingOrTracking) {
  RateLimiter limiter;
  limiter.limit = {60, 2};
  const auto now = RateLimiter::Clock::time_point() + seconds(1000);
  EXPECT_FALSE(is_spent(limiter, "unknown", now));
  EXPECT_TRUE(limiter.buckets.empty());
  EXPECT_TRUE(allow(limiter, "a", now));
  EXPECT_FALSE(is_spent(limiter, "a", now));
  EXPECT_FALSE(is_spent(limiter, "a", now));  // looking took nothing
  EXPECT_TRUE(allow(limiter, "a", now));
  EXPECT_TRUE(is_spent(limiter, "a", now));
  EXPECT_FALSE(is_spent(limiter, "a", now + seconds(1)));  // refilled
  limiter.limit.per_minute = 0;
  EXPECT_FALSE(is_spent(limiter, "a", now));
}

}  // namespace
}  // namespace marlune::server
