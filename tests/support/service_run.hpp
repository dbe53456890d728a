// Runs the real marlune binary the way the phone would, for end-to-end tests: in the sandbox,
// and in the phone build under the emulator in the phone-like root (tests/phone/phone_root.sh)
// with the simulated phone of support/fake_phone.hpp. A native program that tests run the same
// way in the background (marlune-server) runs as it stands, beside the phone root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "base/subprocess.hpp"
#include "support/child_process.hpp"

namespace marlune::test {

// The command line that starts the service at `binary` (the built one by default) with
// `arguments`. In the phone root the binary's directory is the module's, read-only.
std::vector<std::string> marlune_command(const std::vector<std::string>& arguments = {},
                                         const std::string& binary = MARLUNE_BINARY);

struct ServiceRun {
  bool still_running = false;  // true when it was stopped at the end of `run_for`
  int exit_status = -1;
  std::vector<std::string> lines;  // its standard output, line by line
};

// Runs the service for at most `run_for`, then kills it if it is still running.
ServiceRun run_marlune(std::chrono::milliseconds run_for,
                       const std::vector<std::string>& arguments = {});

std::vector<std::string> split_lines(const std::string& text);

// The service running in the background while a test changes its world, its standard output
// and standard error going to files that the test reads as they grow. Killed, if still running,
// on destruction.
class RunningService {
 public:
  // A program of this machine rather than the service: `command` as it stands, argv[0] first.
  struct NativeCommand {
    std::vector<std::string> argv;
  };

  explicit RunningService(const std::vector<std::string>& arguments = {},
                          const std::string& binary = MARLUNE_BINARY);
  explicit RunningService(const NativeCommand& command);
  ~RunningService();
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  pid_t pid() const { return service_.pid(); }

  // True once the service has ended, which reaps it (stop() then gives its status); never waits.
  bool ended() { return service_.ended(); }

  // Every whole line printed so far.
  std::vector<std::string> lines() const;

  // Everything written to standard error so far, as it was written.
  std::string errors() const;

  // Waits until a line equal to `line` has been printed `count` times in all; false when
  // `limit` passes first or the service has ended.
  bool wait_for_line(const std::string& line, std::chrono::milliseconds limit, int count = 1);

  // Kills the service with `signal` unless it has ended, and waits until it has; gives its exit
  // status, or -1 when it was killed.
  int stop(int signal = SIGKILL);

 private:
  // With `own_group`, in a process group of its own (the phone root's launcher and all below it).
  RunningService(const NativeCommand& command, bool own_group);

  std::string errors_path() const { return output_path_ + ".err"; }

  std::string output_path_;
  bool own_group_;
  ChildProcess service_;
};

}  // namespace marlune::test
