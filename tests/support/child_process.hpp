// The child processes of tests: the real service and the Python peers of tests/support/ (the
// HTTP server, the resolver daemon). A child gets no descriptor of the test beyond the standard
// three, and is killed and reaped at the end of its scope, so that none outlives its test.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

namespace marlune::test {

inline constexpr const char* kPython = "/usr/bin/python3";

// The script `name` of tests/support/.
std::string support_script(std::string_view name);

struct ChildStreams {
  int output = -1;  // the child's standard output; -1 for /dev/null
  int errors = -1;  // its standard error; -1 for the test's own
  int input = -1;   // its standard input; -1 for the test's own
};

class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts `argv`, argv[0] looked up on PATH; with `own_group`, in a process group of its own,
  // which stop() then signals whole. Throws std::runtime_error when it cannot be started.
  explicit ChildProcess(const std::vector<std::string>& argv, ChildStreams streams = {},
                        bool own_group = false);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // True once the child has ended, which reaps it; never waits.
  bool ended();

  // Sends `signal` unless the child has ended, and reaps it; gives its exit status, or -1 when a
  // signal ended it (or there is no child).
  int stop(int signal = SIGKILL);

  // How the child ended, as waitpid gave it (which signal, if one ended it); 0 until it ended.
  int wait_status() const { return wait_status_; }

 private:
  pid_t pid_ = -1;
  bool own_group_ = false;
  bool ended_ = false;
  int wait_status_ = 0;
};

// python3 running support_script(script) with `arguments`, its output going to /dev/null, ready
// once `ready_path` exists: the peer writes its port there, or renames its socket into place
// when it listens. Waits for that at most 10 s; throws std::runtime_error naming `what` when the
// peer ends first or takes longer, having stopped it.
ChildProcess start_python_peer(std::string_view script, const std::vector<std::string>& arguments,
                               const std::string& ready_path, std::string_view what);

}  // namespace marlune::test
