// The fake of Android's resolver daemon (tests/support/fake_dnsproxyd.py) as a child process, on
// a socket in a directory of its own under /tmp, with the paths that make it this machine's
// resolver: no resolv.conf, a property area, its socket. Killed, and its directory removed, at
// the end of its scope.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "net/android_resolver.hpp"
#include "support/child_process.hpp"

namespace marlune::test {

class FakeResolverDaemon {
 public:
  // `script_json` as the fake's header describes: host name to answer. Throws
  // std::runtime_error when the fake does not start listening.
  explicit FakeResolverDaemon(const std::string& script_json);
  ~FakeResolverDaemon();
  FakeResolverDaemon(const FakeResolverDaemon&) = delete;
  FakeResolverDaemon& operator=(const FakeResolverDaemon&) = delete;

  // The next command already sees the new script.
  void set_script(const std::string& script_json);

  // Every command received so far, as the fake logs them.
  std::vector<std::string> commands() const;

  // The decision's paths as on a phone, the daemon's socket being this fake's.
  AndroidResolverSettings phone_settings(
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
  ChildProcess daemon_;
};

// A socket file at `path` that nothing listens at: the socket of a daemon that has died, where a
// connect is refused. Throws std::runtime_error when it cannot be made.
void make_stale_socket(const std::string& path);

// A socket at `path` that listens and never accepts, its backlog full: the socket of a daemon
// that is stuck, where a connect waits. Throws std::runtime_error when it cannot be made.
class FullDaemonSocket {
 public:
  explicit FullDaemonSocket(const std::string& path);

 private:
  UniqueFd listener_;
  std::vector<UniqueFd> waiting_;  // the connections that fill the backlog
};

}  // namespace marlune::test
