#include "base/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/unique_fd.hpp"

extern char** environ;

namespace marlune {

namespace {

using Clock = std::chrono::steady_clock;

struct SpawnActions {
  posix_spawn_file_actions_t actions{};
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t attributes{};
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
}

enum class ReadEnd { kClosed, kTimedOut, kTooLong };

// Room for `more` bytes of an output bounded by `limit`. Doubling would hold a large output
// twice while it is copied; instead an output that outgrows the first room gets room up to the
// limit at once, copied once while it is still small. Reserved pages take memory only as the
// output fills them.
void make_room(std::string& output, std::size_t more, std::size_t limit) {
  constexpr std::size_t kFirstRoom = std::size_t{1} << 20;
  const std::size_t needed = output.size() + more;
  if (needed <= output.capacity()) return;
  output.reserve(needed <= kFirstRoom ? std::min(kFirstRoom, limit) : limit);
}

// Reads until end of file, the deadline or more than `limit` bytes, whichever comes first.
ReadEnd read_until_closed(int fd, Clock::time_point deadline, std::size_t limit,
                          std::string& output) {
  char buffer[65536];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, milliseconds_until(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) return ReadEnd::kTimedOut;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return ReadEnd::kClosed;
    if (static_cast<std::size_t>(got) > limit - output.size()) return ReadEnd::kTooLong;
    if (limit != kNoOutputLimit) make_room(output, static_cast<std::size_t>(got), limit);
    output.append(buffer, static_cast<std::size_t>(got));
  }
}

// Waits for the child to end; false when the deadline passed first. The child normally ends
// just after closing its output, so the first short sleeps almost always suffice.
bool wait_until_ended(pid_t pid, Clock::time_point deadline, int& wait_status) {
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    const pid_t done = ::waitpid(pid, &wait_status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
}

// 0 when `program` names an executable file, directly or through PATH as execvp looks it up;
// otherwise the errno of the exec that would fail. posix_spawnp reports a failed exec only where
// vfork shares the parent's memory, which qemu-user does not emulate (there the child just ends
// with status 127), so the program is looked up first: the same answer on both.
int program_lookup_error(const std::string& program) {
  const auto executable = [](const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return ENOENT;
    return S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0 ? 0 : EACCES;
  };
  if (program.empty()) return ENOENT;
  if (program.find('/') != std::string::npos) return executable(program);
  const char* path = std::getenv("PATH");
  std::string_view directories = path != nullptr ? path : "/bin:/usr/bin";
  int error = ENOENT;
  for (;;) {
    const std::size_t colon = directories.find(':');
    const std::string_view directory = directories.substr(0, colon);
    const int found =
        executable((directory.empty() ? "." : std::string(directory)) + "/" + program);
    if (found == 0) return 0;
    if (found == EACCES) error = EACCES;  // a candidate exists but cannot run
    if (colon == std::string_view::npos) return error;
    directories.remove_prefix(colon + 1);
  }
}

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
}

// A started child and its group, killed and reaped on the way out unless it was waited for.
struct StartedChild {
  pid_t pid = 0;
  bool waited = false;
  StartedChild() = default;
  ~StartedChild() {
    if (!waited) kill_group(pid);
  }
  StartedChild(const StartedChild&) = delete;
  StartedChild& operator=(const StartedChild&) = delete;
};

}  // namespace

CapturedRun run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit,
                         std::size_t output_limit) {
  CapturedRun run;
  const Clock::time_point deadline = Clock::now() + time_limit;
  if (const int error = program_lookup_error(argv.at(0)); error != 0) {
    run.failure = "cannot start " + argv[0] + ": " + std::strerror(error);
    return run;
  }

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    run.failure = std::string("cannot make a pipe: ") + std::strerror(errno);
    return run;
  }
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);

  SpawnActions actions;
  posix_spawn_file_actions_adddup2(&actions.actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions.actions, STDERR_FILENO + 1);
  SpawnAttributes attributes;
  // The service ignores SIGPIPE for itself; the child gets the default back, as a shell expects.
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes.attributes, &default_signals);
  posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes.attributes, 0);

  std::vector<char*> arguments;
  arguments.reserve(argv.size() + 1);
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  StartedChild child;
  const int spawned = ::posix_spawnp(&child.pid, arguments[0], &actions.actions,
                                     &attributes.attributes, arguments.data(), environ);
  if (spawned != 0) {
    child.waited = true;
    run.failure = "cannot start " + argv[0] + ": " + std::strerror(spawned);
    return run;
  }
  write_end.reset();

  const ReadEnd read = read_until_closed(read_end.get(), deadline, output_limit, run.output);
  if (read == ReadEnd::kTooLong) {
    run.output = std::string();  // gives the memory back at once
    run.outcome = CapturedRun::Outcome::kOutputTooLong;
    return run;
  }
  int wait_status = 0;
  if (read == ReadEnd::kTimedOut || !wait_until_ended(child.pid, deadline, wait_status)) {
    run.outcome = CapturedRun::Outcome::kTimedOut;
    return run;
  }
  child.waited = true;
  if (WIFSIGNALED(wait_status)) {
    run.outcome = CapturedRun::Outcome::kKilledBySignal;
    run.signal = WTERMSIG(wait_status);
  } else {
    run.outcome = CapturedRun::Outcome::kExited;
    run.exit_status = WEXITSTATUS(wait_status);
  }
  return run;
}

}  // namespace marlune
