// The one wait of the tests for what another process does: a condition checked again and again,
// a short pause apart, until it holds or a time limit passes. It fails no test itself; the
// caller says what it waited for, and what it saw last.
#pragma once

#include <chrono>
#include <functional>

namespace marlune::test {

inline constexpr std::chrono::milliseconds kPollInterval{50};

// Checks `reached` until it holds, `interval` apart; false when it still does not hold at a
// check made once `limit` has passed. It is checked at least once, even with no time at all.
bool wait_until(const std::function<bool()>& reached, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval = kPollInterval);

}  // namespace marlune::test
