// A throw-away PostgreSQL server for tests, in a temporary directory: support/postgres_cluster.sh
// runs it as this process's child and stops it and removes the directory when this process
// closes its standard input, that is on destruction and also when the test process is killed;
// the server itself dies with the script. Each test takes a fresh database of the one cluster.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/unique_fd.hpp"
#include "support/child_process.hpp"

namespace marlune::test {

class PostgresCluster {
 public:
  // Starts a cluster; none when PostgreSQL is not installed. Throws when it is installed but
  // the cluster could not start (the script has printed why on standard error).
  static std::unique_ptr<PostgresCluster> start();

  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // Makes a new empty database and gives its postgresql:// URL (loopback TCP, with the
  // cluster's password). Throws when the database could not be made.
  std::string create_database();

  const std::string& directory() const { return directory_; }
  pid_t script_pid() const { return script_.pid(); }
  // The server's main process, as its data directory names it; -1 once that is gone.
  pid_t server_pid() const;
  // Sends `signal` to the server's main process, then to every process it started (its workers
  // and each connection's backend): SIGSTOP makes the database hang as a stalled host does, while
  // the kernel still takes its connections' bytes; SIGCONT lets it go on.
  void signal_all(int signal) const;

 private:
  PostgresCluster(std::string directory, ChildProcess script, UniqueFd keep_alive)
      : directory_(std::move(directory)),
        script_(std::move(script)),
        keep_alive_(std::move(keep_alive)) {}

  // Closes the script's standard input and waits for it to end, killing it (and with it the
  // server) when it has not ended within a time limit; gives its exit status, or -1 when killed.
  int stop();

  std::string directory_;
  ChildProcess script_;
  UniqueFd keep_alive_;  // the script's standard input: closing it stops the cluster
  int databases_made_ = 0;
};

// The cluster of this test process, started on first use and stopped when the process exits;
// null when PostgreSQL is not installed (the caller skips its test).
PostgresCluster* shared_postgres_cluster();

}  // namespace marlune::test
