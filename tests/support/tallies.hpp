// Reads the play tallies back out of a count.db, for tests that check what was recorded.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace marlune::test {

// The store in the first candidate working directory, where most tests keep it.
inline constexpr const char* kStore = "/sdcard/marlune/count.db";

using Tally = std::pair<std::string, std::int64_t>;

// Every row of the table `count`, in insertion order; a name that is not a text reads
// "<not text>". Fails the current test when the store cannot be read.
std::vector<Tally> tallies(const std::string& store = kStore);

}  // namespace marlune::test
