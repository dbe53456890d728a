// Runs the real marlune binary the way the phone would, for end-to-end tests: in the sandbox,
// under the emulator when the build targets another processor.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/subprocess.hpp"

namespace marlune::test {

// The command line that starts the built service with `arguments`.
std::vector<std::string> marlune_command(const std::vector<std::string>& arguments = {});

struct ServiceRun {
  bool still_running = false;  // true when it was stopped at the end of `run_for`
  int exit_status = -1;
  std::vector<std::string> lines;  // its standard output, line by line
};

// Runs the service for at most `run_for`, then kills it if it is still running.
ServiceRun run_marlune(std::chrono::milliseconds run_for,
                       const std::vector<std::string>& arguments = {});

std::vector<std::string> split_lines(const std::string& text);

}  // namespace marlune::test
