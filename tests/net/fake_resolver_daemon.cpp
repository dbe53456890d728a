#include "net/fake_resolver_daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace marlune::test {

namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kFakeDaemon = MARLUNE_TESTS_DIR "/support/fake_dnsproxyd.py";
constexpr std::chrono::seconds kStartLimit{10};

void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
}

pid_t spawn_quietly(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> arguments;
  arguments.reserve(argv.size() + 1);
  for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, kPython, &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    throw std::runtime_error(std::string("cannot start the fake resolver daemon: ") +
                             std::strerror(spawned));
  }
  return pid;
}

// The fake renames its socket into place once it listens.
void wait_until_listening(pid_t pid, const fs::path& socket) {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!fs::exists(socket)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      throw std::runtime_error("the fake resolver daemon ended before it listened");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop(pid);
      throw std::runtime_error("the fake resolver daemon did not listen in time");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// A unix stream socket bound at `path`.
UniqueFd bound_socket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("too long a path: " + path);
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind a socket at " + path + ": " + std::strerror(errno));
  }
  return fd;
}

// A connect to `path` that does not wait: false when the listener's backlog is full.
bool connect_without_waiting(const std::string& path, UniqueFd& connection) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  connection.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  return connection.valid() &&
         ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
             0;
}

}  // namespace

void make_stale_socket(const std::string& path) { bound_socket(path); }

FullDaemonSocket::FullDaemonSocket(const std::string& path) : listener_(bound_socket(path)) {
  constexpr int kMostWaiting = 1000;
  if (::listen(listener_.get(), 0) != 0) {
    throw std::runtime_error("cannot listen at " + path + ": " + std::strerror(errno));
  }
  for (UniqueFd connection; connect_without_waiting(path, connection);) {
    waiting_.push_back(std::move(connection));
    if (waiting_.size() == kMostWaiting) throw std::runtime_error("the backlog never filled");
  }
  if (errno != EAGAIN) {
    throw std::runtime_error("cannot fill the backlog at " + path + ": " + std::strerror(errno));
  }
}

FakeResolverDaemon::FakeResolverDaemon(const std::string& script_json) {
  std::string pattern = "/tmp/marlune-dnsproxyd-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("cannot make a directory under /tmp: ") +
                             std::strerror(errno));
  }
  directory_ = pattern;
  const fs::path dir(directory_);
  fs::create_directory(dir / "__properties__");
  set_script(script_json);
  pid_ = spawn_quietly({kPython, kFakeDaemon, (dir / "dnsproxyd").string(),
                        (dir / "script.json").string(), (dir / "commands.log").string()});
  wait_until_listening(pid_, dir / "dnsproxyd");
}

FakeResolverDaemon::~FakeResolverDaemon() {
  if (pid_ > 0) stop(pid_);
  std::error_code ignored;
  fs::remove_all(directory_, ignored);
}

void FakeResolverDaemon::set_script(const std::string& script_json) {
  const fs::path script = fs::path(directory_) / "script.json";
  const fs::path temporary = script.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << script_json;
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, script);
}

std::vector<std::string> FakeResolverDaemon::commands() const {
  std::ifstream in(fs::path(directory_) / "commands.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

AndroidResolverSettings FakeResolverDaemon::phone_settings(
    std::chrono::milliseconds timeout) const {
  return {directory_ + "/resolv.conf", directory_ + "/__properties__", directory_ + "/dnsproxyd",
          timeout};
}

}  // namespace marlune::test
