#include "tracker/idle_pause.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/console_capture.hpp"
#include "tracker/tracker_loop.hpp"

namespace marlune {
namespace {

constexpr const char* kVariable = "MARLUNE_IDLE_PAUSE_MS";

std::string refusal_of(const std::string& value) {
  return "marlune: MARLUNE_IDLE_PAUSE_MS=" + value +
         " is not a number of milliseconds from 0 to 10000; no idle pause\n";
}

TEST(IdlePause, ReadFromTheEnvironmentAtStart) {
  const struct {
    std::optional<std::string> value;  // none for unset
    long long pause_ms;
    bool refused;
  } cases[] = {
      {std::nullopt, 0, false}, {"0", 0, false},       {"1", 1, false},
      {"10000", 10000, false},  {"0250", 250, false},  {"10001", 0, true},
      {"-1", 0, true},          {"+5", 0, true},       {"1e3", 0, true},
      {" 5", 0, true},          {"5 ", 0, true},       {"5ms", 0, true},
      {"", 0, true},            {"0x10", 0, true},     {"99999999999999999999999", 0, true},
  };
  for (const auto& c : cases) {
    const std::string shown = c.value ? '"' + *c.value + '"' : std::string("unset");
    SCOPED_TRACE(shown);
    if (c.value) {
      ::setenv(kVariable, c.value->c_str(), 1);
    } else {
      ::unsetenv(kVariable);
    }
    test::ConsoleCapture console;
    EXPECT_EQ(idle_pause_from_environment().count(), c.pause_ms);
    EXPECT_EQ(console.explained(), c.refused ? refusal_of(*c.value) : "");
  }
  ::unsetenv(kVariable);
}

TEST(IdlePause, TheServiceLoopTakesItFromTheEnvironment) {
  ::setenv(kVariable, "1000", 1);
  EXPECT_EQ(real_tracker_operations({}).idle_pause, std::chrono::milliseconds(1000));
  ::unsetenv(kVariable);
  EXPECT_EQ(real_tracker_operations({}).idle_pause, std::chrono::milliseconds::zero());
}

}  // namespace
}  // namespace marlune
