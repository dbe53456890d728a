// What the end-to-end tests of hostile inputs add to the fault fixture: the service's peak
// memory, when each line came, a `dumpsys` of the test's own, and the service with its standard
// output on a pipe whose reader the test can take away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "support/child_process.hpp"
#include "support/fake_phone.hpp"
#include "support/service_run.hpp"

namespace marlune::test {

// The service is built as the tests are: under the sanitizers, its memory is theirs to manage.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderSanitizers = true;
#else
inline constexpr bool kUnderSanitizers = false;
#endif

// True when the service runs under an emulator (the phone's build on another processor).
bool emulated();

// Checks the peak memory of `pid` against `limit`, with the emulator's own memory on top under
// an emulator, and not at all under the sanitizers, whose shadow memory says nothing about the
// service's own.
void expect_peak_memory_below(pid_t pid, std::size_t limit);

inline constexpr std::size_t kMebibyte = std::size_t{1} << 20;

// Prints `what` took `duration`, for the test's log, and gives `duration` back to be checked.
std::chrono::steady_clock::duration noted(const char* what,
                                          std::chrono::steady_clock::duration duration);

// A line as the test saw it arrive.
struct TimedLine {
  std::string text;
  std::chrono::steady_clock::duration at;  // since the watch began
};

// Watches `service` until `line` has been printed (false when `limit` passes first or the
// service ends), noting when each new line arrived.
class LineWatch {
 public:
  explicit LineWatch(RunningService& service);
  bool wait_for(const std::string& line, std::chrono::milliseconds limit, int count = 1);
  const std::vector<TimedLine>& seen() const { return seen_; }
  // The arrival of the `count`th line equal to `line`; a failure of the test when it never came.
  std::chrono::steady_clock::duration arrival_of(const std::string& line, int count = 1) const;
  // The longest time between two lines in a row.
  std::chrono::steady_clock::duration longest_gap() const;

 private:
  RunningService& service_;
  std::chrono::steady_clock::time_point started_;
  std::vector<TimedLine> seen_;
};

// The service with its standard output on a pipe and its standard error in a file; killed, if
// still running, on destruction.
class ServiceOnPipe {
 public:
  ServiceOnPipe();

  pid_t pid() const { return service_.pid(); }
  // The first line the service prints; none when none came within `limit`.
  std::optional<std::string> first_line(std::chrono::milliseconds limit);
  // Takes the reader away, as a log reader that went away would.
  void close_reader() { reader_.reset(); }
  // True while the service runs; once it ended, its wait status is kept.
  bool running() { return !service_.ended(); }
  int wait_status() const { return service_.wait_status(); }
  std::string errors() const;

 private:
  UniqueFd reader_;
  ChildProcess service_;
};

}  // namespace marlune::test
