#include "support/untrusted_world.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "support/fault_world.hpp"
#include "support/process_memory.hpp"
#include "support/sandbox_fs.hpp"

namespace marlune::test {

void expect_small_peak_rss(const RunningService& service) {
#if defined(__SANITIZE_ADDRESS__)
  static_cast<void>(service);
#else
  const long peak = peak_rss_kib(service.pid()).value_or(-1);
  std::printf("peak resident memory of the service: %ld KiB\n", peak);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kMostPeakRssKib) << "peak resident memory in KiB";
#endif
}

int errors_holding(const RunningService& service, const std::string& text) {
  int count = 0;
  for (const std::string& line : split_lines(service.errors())) {
    count += line.find(text) != std::string::npos ? 1 : 0;
  }
  return count;
}

void replace_catalogue(const std::vector<std::string>& statements) {
  const std::string staged = std::string(kCatalogue) + ".hostile";
  std::filesystem::remove(staged);
  run_sql(staged, statements);
  std::filesystem::rename(staged, kCatalogue);
}

}  // namespace marlune::test
