// Runs one child process and reads its standard output whole, up to a size limit. The child
// inherits the service's environment, standard input and standard error, and none of its other
// descriptors or ignored signals; it runs in a process group of its own so that a run past its
// time or size limit can be killed with its children.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace marlune {

struct CapturedRun {
  enum class Outcome { kExited, kKilledBySignal, kTimedOut, kOutputTooLong, kNotStarted };
  Outcome outcome = Outcome::kNotStarted;
  int exit_status = 0;  // for kExited
  int signal = 0;       // for kKilledBySignal
  std::string failure;  // for kNotStarted: why the child could not be started
  std::string output;   // the child's standard output: whole, the part read in time for
                        // kTimedOut, empty for kOutputTooLong
};

inline constexpr std::size_t kNoOutputLimit = std::numeric_limits<std::size_t>::max();

// Starts `argv` (argv[0] looked up on PATH), reads its output until it closes, and waits for it.
// When `time_limit` passes first, or the output would grow past `output_limit` bytes, the
// child's whole process group is killed (kTimedOut, kOutputTooLong). The child is killed too
// when reading throws (an allocation failure), before the exception passes on. With a limit,
// the output is never held twice while its buffer grows: its peak memory is its own size and
// at most a mebibyte more.
CapturedRun run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit,
                         std::size_t output_limit = kNoOutputLimit);

}  // namespace marlune
