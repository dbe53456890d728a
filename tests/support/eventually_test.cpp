// The wait for a condition: how often it looks, and that it looks at least once, even when no
// time at all is given, so that a condition that already holds is never reported as missed.
#include "support/eventually.hpp"

#include <gtest/gtest.h>

namespace marlune::test {
namespace {

using namespace std::chrono_literals;

TEST(WaitUntil, ChecksUntilTheConditionHoldsAndAtLeastOnce) {
  const struct {
    const char* what;
    int holds_from_check;  // 0: never
    std::chrono::milliseconds limit;
    bool reached;
    int checks;
  } cases[] = {
      {"holds at once, no time given", 1, 0ms, true, 1},
      {"never holds, no time given", 0, 0ms, false, 1},
      {"holds at the third check", 3, 10s, true, 3},
      {"holds at the third check, no time given", 3, 0ms, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int checks = 0;
    const bool reached = wait_until([&] { return ++checks == c.holds_from_check; }, c.limit, 1ms);
    EXPECT_EQ(reached, c.reached);
    EXPECT_EQ(checks, c.checks);
  }
}

TEST(WaitUntil, ANeverHoldingConditionIsCheckedAgainUntilTheLimitHasPassed) {
  int checks = 0;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_until([&] { return ++checks < 0; }, 30ms, 1ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
  EXPECT_GE(checks, 2);
}

}  // namespace
}  // namespace marlune::test
