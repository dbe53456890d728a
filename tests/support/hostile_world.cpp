#include "support/hostile_world.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "support/eventually.hpp"
#include "support/process_memory.hpp"
#include "support/sandbox_fs.hpp"

namespace marlune::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPipedErrors = "/tmp/marlune-piped.err";
// What qemu-user holds for itself beside the program it runs: its translated code and tables.
constexpr std::size_t kEmulatorMemory = 16 * kMebibyte;

}  // namespace

bool emulated() { return !std::string(MARLUNE_EMULATOR).empty(); }

void expect_peak_memory_below(pid_t pid, std::size_t limit) {
  const std::optional<long> peak_kib = peak_rss_kib(pid);
  ASSERT_TRUE(peak_kib) << "no VmHWM for process " << pid;
  const std::size_t peak = static_cast<std::size_t>(*peak_kib) * 1024;
  std::printf("peak resident memory: %.1f MiB\n", static_cast<double>(peak) / kMebibyte);
  if (kUnderSanitizers) return;
  // Under an emulator the process is the emulator, whose own memory comes on top.
  const std::size_t allowed = limit + (emulated() ? kEmulatorMemory : 0);
  EXPECT_LT(peak, allowed) << "peak resident memory " << peak / kMebibyte << " MiB";
}

Clock::duration noted(const char* what, Clock::duration duration) {
  std::printf("%s: %.1f s\n", what, std::chrono::duration<double>(duration).count());
  return duration;
}

LineWatch::LineWatch(RunningService& service) : service_(service), started_(Clock::now()) {}

bool LineWatch::wait_for(const std::string& line, std::chrono::milliseconds limit, int count) {
  bool arrived = false;
  wait_until(
      [&] {
        arrived = service_.wait_for_line(line, std::chrono::milliseconds(0), count);
        const std::vector<std::string> lines = service_.lines();
        for (std::size_t i = seen_.size(); i < lines.size(); ++i) {
          seen_.push_back({lines[i], Clock::now() - started_});
        }
        return arrived || service_.ended();
      },
      limit);
  return arrived;
}

Clock::duration LineWatch::arrival_of(const std::string& line, int count) const {
  int found = 0;
  for (const TimedLine& timed : seen_) {
    if (timed.text == line && ++found == count) return timed.at;
  }
  ADD_FAILURE() << "\"" << line << "\" was not seen " << count << " times";
  return Clock::duration::zero();
}

Clock::duration LineWatch::longest_gap() const {
  Clock::duration longest{};
  for (std::size_t i = 1; i < seen_.size(); ++i) {
    longest = std::max(longest, seen_[i].at - seen_[i - 1].at);
  }
  return longest;
}

ServiceOnPipe::ServiceOnPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  reader_.reset(ends[0]);
  const UniqueFd writer(ends[1]);
  const UniqueFd errors(::open(kPipedErrors, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!errors.valid()) throw std::runtime_error(std::string("cannot create ") + kPipedErrors);
  service_ = ChildProcess(marlune_command(), {writer.get(), errors.get()}, runs_in_phone_root());
}

std::optional<std::string> ServiceOnPipe::first_line(std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  std::string line;
  for (char c = 0; Clock::now() < deadline;) {
    pollfd ready{reader_.get(), POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&ready, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    if (::read(reader_.get(), &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

std::string ServiceOnPipe::errors() const { return read_file(kPipedErrors); }

}  // namespace marlune::test
