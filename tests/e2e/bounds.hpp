// What the bounds tests measure of the real service: its peak resident memory, read from
// /proc while it runs, against the fixed figure the service must stay under whatever it is
// sent. The figure holds for the native build; under the sanitizers (shadow memory) or an
// emulator (its translation cache) the figure is not the service's, so it is only reported.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "support/eventually.hpp"
#include "support/process_memory.hpp"

namespace marlune::test {

inline constexpr long kPeakRssLimitKib = 16L * 1024;
// A brotli answer brings the window its sender chose, which the decoder must hold whole: 4 MiB
// with the encoders' default (the format allows up to 16 MiB). It does not grow with the answer.
inline constexpr long kBrotliWindowKib = 4L * 1024;

// The highest VmHWM of `pid` seen until it ends (its status then no longer shows one).
inline long peak_rss_kib_until_exit(pid_t pid, std::chrono::seconds limit) {
  long peak = 0;
  wait_until(
      [&] {
        const std::optional<long> now = peak_rss_kib(pid);
        peak = std::max(peak, now.value_or(0));
        return !now;
      },
      limit, std::chrono::milliseconds(10));
  return peak;
}

inline bool rss_is_the_services() {
  return !MARLUNE_SANITIZED && std::string(MARLUNE_EMULATOR).empty();
}

inline void expect_peak_rss_bounded(long peak_kib, long allowance_kib = 0) {
  ::testing::Test::RecordProperty("peak_rss_kib", static_cast<int>(peak_kib));
  std::printf("peak resident memory of the service: %.2f MiB\n",
              static_cast<double>(peak_kib) / 1024.0);
  if (!rss_is_the_services()) return;
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, kPeakRssLimitKib + allowance_kib);
}

}  // namespace marlune::test
