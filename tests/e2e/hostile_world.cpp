#include "hostile_world.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "support/process_memory.hpp"
#include "support/sandbox_fs.hpp"

extern char** environ;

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
  const Clock::time_point deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const bool arrived = service_.wait_for_line(line, std::chrono::milliseconds(50), count);
    const std::vector<std::string> lines = service_.lines();
    for (std::size_t i = seen_.size(); i < lines.size(); ++i) {
      seen_.push_back({lines[i], Clock::now() - started_});
    }
    if (arrived) return true;
    if (::kill(service_.pid(), 0) != 0) return false;  // it ended, and has been waited for
  }
  return false;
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
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writer.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  const std::vector<std::string> command = marlune_command();
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  const int spawned = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start the service");
}

ServiceOnPipe::~ServiceOnPipe() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &wait_status_, 0) < 0 && errno == EINTR) {
  }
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

bool ServiceOnPipe::running() {
  if (!ended_ && ::waitpid(pid_, &wait_status_, WNOHANG) == pid_) ended_ = true;
  return !ended_;
}

std::string ServiceOnPipe::errors() const { return read_file(kPipedErrors); }

}  // namespace marlune::test
