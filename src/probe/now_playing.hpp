// Reads the phone's media session: runs "dumpsys media_session" and cuts the now-playing
// description out of its output. The cut is a pure function over the dump; `get_music` is the
// process around it, which also reports failed dumps without flooding the log.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/limits.hpp"

namespace marlune {

// The now-playing description in a dump: none when no line holds "PLAYING" or none holds
// "description="; otherwise the text after the first "description=" of the first line that
// holds it, up to a second one or the end of that line (a line feed), unchanged and possibly
// empty. A carriage return before the line feed stays part of the text.
std::optional<std::string> parse_now_playing(std::string_view dump);

// The limits of one dump; tests choose smaller ones.
struct ProbeLimits {
  std::chrono::milliseconds command_limit = kDumpTimeLimit;  // a dump still running is killed
  std::size_t dump_limit = kDumpSizeLimit;                   // bytes of output
};

// The reason last printed for the run of failures in progress; empty once a dump succeeds. The
// caller keeps it from one sample to the next: the real operations hold one for the whole run.
struct ProbeFailureMemory {
  std::string printed_reason;
};

// One sample of the probe: the description, or none when nothing plays or the dump failed.
struct MusicSample {
  std::optional<std::string> description;
  bool dump_failed = false;  // the loop then pauses, so that a missing `dumpsys` cannot spin
};

// Runs the dump once and parses it; blocks until the command has ended, and never sleeps.
//
// A failed dump (the shell cannot start, a non-zero exit status, a death by signal, a run past
// the time limit, output past the size limit, output that is not valid UTF-8) gives none marked
// `dump_failed`, and prints one line naming the failure, on standard output and on standard
// error, when a run of failures begins or its reason changes. A dump in which nothing plays
// gives none, unmarked.
MusicSample get_music(ProbeFailureMemory& memory, const ProbeLimits& limits);

}  // namespace marlune
