#include "tracker/idle_pause.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/console.hpp"
#include "base/limits.hpp"

namespace marlune {

namespace {

constexpr const char* kVariable = "MARLUNE_IDLE_PAUSE_MS";

// Digits alone, from 0 to the most: no sign, blank, exponent or unit.
std::optional<std::chrono::milliseconds> parse_milliseconds(std::string_view text) {
  unsigned long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end || value > static_cast<unsigned long>(kMostIdlePause.count())) return std::nullopt;
  return std::chrono::milliseconds(value);
}

}  // namespace

std::chrono::milliseconds idle_pause_from_environment() {
  const char* value = std::getenv(kVariable);
  if (value == nullptr) return std::chrono::milliseconds::zero();
  if (const std::optional<std::chrono::milliseconds> pause = parse_milliseconds(value)) {
    return *pause;
  }
  explain(std::string(kVariable) + "=" + value + " is not a number of milliseconds from 0 to " +
          std::to_string(kMostIdlePause.count()) + "; no idle pause");
  return std::chrono::milliseconds::zero();
}

}  // namespace marlune
