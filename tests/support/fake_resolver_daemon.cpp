#include "support/fake_resolver_daemon.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace marlune::test {

namespace {

namespace fs = std::filesystem;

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
  // The fake renames its socket into place once it listens.
  daemon_ = start_python_peer("fake_dnsproxyd.py",
                              {(dir / "dnsproxyd").string(), (dir / "script.json").string(),
                               (dir / "commands.log").string()},
                              (dir / "dnsproxyd").string(), "the fake resolver daemon");
}

FakeResolverDaemon::~FakeResolverDaemon() {
  daemon_.stop();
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
