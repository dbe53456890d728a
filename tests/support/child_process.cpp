#include "support/child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "support/eventually.hpp"

extern char** environ;

namespace marlune::test {

namespace {

constexpr std::chrono::seconds kPeerStartLimit{10};

// The file actions that give the child `streams` and nothing else of the test's.
void set_streams(posix_spawn_file_actions_t& actions, const ChildStreams& streams) {
  if (streams.output >= 0) {
    posix_spawn_file_actions_adddup2(&actions, streams.output, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (streams.errors >= 0) posix_spawn_file_actions_adddup2(&actions, streams.errors, STDERR_FILENO);
  if (streams.input >= 0) posix_spawn_file_actions_adddup2(&actions, streams.input, STDIN_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
}

}  // namespace

std::string support_script(std::string_view name) {
  return std::string(MARLUNE_TESTS_DIR "/support/") + std::string(name);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, ChildStreams streams,
                           bool own_group)
    : own_group_(own_group) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  set_streams(actions, streams);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  std::vector<char*> arguments;
  arguments.reserve(argv.size() + 1);
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  const int spawned =
      ::posix_spawnp(&pid_, arguments[0], &actions, &attributes, arguments.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
  }
  // Under an emulator the spawn may return before the child has made its group: the parent makes
  // it too, so that a stop that follows at once still finds the group.
  if (own_group) ::setpgid(pid_, pid_);
}

ChildProcess::~ChildProcess() { stop(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      ended_(other.ended_),
      wait_status_(other.wait_status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    ended_ = other.ended_;
    wait_status_ = other.wait_status_;
  }
  return *this;
}

bool ChildProcess::ended() {
  if (pid_ > 0 && !ended_ && ::waitpid(pid_, &wait_status_, WNOHANG) == pid_) ended_ = true;
  return ended_ || pid_ <= 0;
}

int ChildProcess::stop(int signal) {
  if (pid_ <= 0) return -1;
  if (!ended_) {
    ::kill(own_group_ ? -pid_ : pid_, signal);
    while (::waitpid(pid_, &wait_status_, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
  }
  return WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : -1;
}

ChildProcess start_python_peer(std::string_view script, const std::vector<std::string>& arguments,
                               const std::string& ready_path, std::string_view what) {
  std::vector<std::string> argv = {kPython, support_script(script)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess peer(argv);
  const auto ready = [&] { return std::filesystem::exists(ready_path); };
  wait_until([&] { return ready() || peer.ended(); }, kPeerStartLimit,
             std::chrono::milliseconds(2));
  if (ready()) return peer;
  if (peer.ended()) throw std::runtime_error(std::string(what) + " ended before it listened");
  throw std::runtime_error(std::string(what) + " did not listen in time");
}

}  // namespace marlune::test
