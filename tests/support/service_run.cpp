#include "support/service_run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/unique_fd.hpp"
#include "support/fake_phone.hpp"
#include "support/sandbox_fs.hpp"

extern char** environ;

namespace marlune::test {

namespace {

// The launcher's options for the simulated phone as it stands.
std::vector<std::string> phone_root_command(const std::string& binary) {
  std::vector<std::string> command = {MARLUNE_PHONE_ROOT};
  command.insert(command.end(), {"--system", kPhoneDirectory, "--busybox", MARLUNE_PHONE_BUSYBOX});
  command.insert(command.end(), {"--emulator", MARLUNE_EMULATOR, "--service", binary});
  const PhoneNetwork& network = phone_network();
  if (!network.resolver_socket.empty()) {
    command.insert(command.end(), {"--dnsproxyd", network.resolver_socket});
  }
  for (const std::string& host : network.hosts) command.insert(command.end(), {"--host", host});
  command.emplace_back("--");
  return command;
}

// In the phone root the service runs below the launcher's processes, in their process group:
// waits until the whole group has ended, so that a stopped service has ended as surely as a
// reaped one does natively.
void wait_until_group_gone(pid_t group) {
  if (!runs_in_phone_root()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

std::vector<std::string> marlune_command(const std::vector<std::string>& arguments,
                                         const std::string& binary) {
  std::vector<std::string> command;
  if (runs_in_phone_root()) {
    command = phone_root_command(binary);
  } else {
    if (const std::string emulator = MARLUNE_EMULATOR; !emulator.empty()) {
      command.push_back(emulator);
    }
    command.push_back(binary);
  }
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

ServiceRun run_marlune(std::chrono::milliseconds run_for,
                       const std::vector<std::string>& arguments) {
  const CapturedRun run = run_captured(marlune_command(arguments), run_for);
  ServiceRun result;
  result.still_running = run.outcome == CapturedRun::Outcome::kTimedOut;
  if (run.outcome == CapturedRun::Outcome::kExited) result.exit_status = run.exit_status;
  result.lines = split_lines(run.output);
  return result;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

namespace {

int next_output_number() {
  static int number = 0;
  return ++number;
}

}  // namespace

RunningService::RunningService(const std::vector<std::string>& arguments, const std::string& binary)
    : output_path_("/tmp/marlune-output-" + std::to_string(next_output_number()) + ".txt") {
  const UniqueFd output(
      ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const UniqueFd errors(
      ::open(errors_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!output.valid() || !errors.valid()) throw std::runtime_error("cannot create " + output_path_);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors.get(), STDERR_FILENO);
  // As on the phone, the service inherits no descriptor of the test beyond the standard three.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (runs_in_phone_root()) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  const std::vector<std::string> command = marlune_command(arguments, binary);
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  // The emulator, when there is one, may be named without its directory.
  const int spawned = ::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start the service");
  // Under the emulator the spawn may return before the child has made its group: the parent
  // makes it too, so that a stop that follows at once still finds the group.
  if (runs_in_phone_root()) ::setpgid(pid_, pid_);
}

RunningService::~RunningService() { stop(); }

std::vector<std::string> RunningService::lines() const {
  std::string printed = read_file(output_path_);
  printed.erase(printed.find_last_of('\n') + 1);  // a line still being written is not yet one
  return split_lines(printed);
}

std::string RunningService::errors() const { return read_file(errors_path()); }

bool RunningService::wait_for_line(const std::string& line, std::chrono::milliseconds limit,
                                   int count) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::vector<std::string> printed = lines();
    if (std::count(printed.begin(), printed.end(), line) >= count) return true;
    int status = 0;
    if (!ended_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      continue;  // read its last output once more
    }
    if (ended_ || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int RunningService::stop(int signal) {
  if (!ended_) {
    ::kill(runs_in_phone_root() ? -pid_ : pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  wait_until_group_gone(pid_);
  return exit_status_;
}

}  // namespace marlune::test
