// A simulated phone for end-to-end tests: a fake `dumpsys`, first on PATH, that prints the dump
// the test set last, in the layout of Android 13 and newer.
#pragma once

#include <optional>
#include <string>

namespace marlune::test {

// Writes the fake `dumpsys` under /tmp/phone, puts it first on PATH and sets a dump in which
// nothing plays.
void install_fake_dumpsys();

// Replaces the dump as a whole; the next run of `dumpsys` prints it.
void set_dump(const std::string& dump);

// A media-session dump with one session: playing `description`, or nothing when none.
std::string media_session_dump(const std::optional<std::string>& description);

}  // namespace marlune::test
