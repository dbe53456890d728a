// Runs one child process and reads its standard output whole. The child inherits the service's
// environment, standard input and standard error, and none of its other descriptors; it runs in
// a process group of its own so that a run past its time limit can be killed with its children.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace marlune {

struct CapturedRun {
  enum class Outcome { kExited, kKilledBySignal, kTimedOut, kNotStarted };
  Outcome outcome = Outcome::kNotStarted;
  int exit_status = 0;  // for kExited
  int signal = 0;       // for kKilledBySignal
  std::string failure;  // for kNotStarted: why the child could not be started
  std::string output;   // everything read from the child's standard output
};

// Starts `argv` (argv[0] looked up on PATH), reads its output until it closes, and waits for it.
// When `time_limit` passes first, the child's whole process group is killed.
CapturedRun run_captured(const std::vector<std::string>& argv,
                         std::chrono::milliseconds time_limit);

}  // namespace marlune
