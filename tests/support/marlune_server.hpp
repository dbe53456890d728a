// marlune-server as the end-to-end tests run it, on a store of the test's own: the owner's
// commands run to their end, and `serve` in the background over TLS. Both go through
// RunningService (support/service_run.hpp), which keeps a program's two output streams apart.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/service_run.hpp"

namespace marlune::test {

// What one owner's command printed, line by line, and how it ended.
struct ServerCommandRun {
  int exit_status = -1;  // -1 when it did not end by itself in time
  std::vector<std::string> lines;
  std::string errors;
};

// Runs `marlune-server --database DATABASE_URL ARGUMENTS...` to its end.
ServerCommandRun run_server_command(const std::string& database_url,
                                    const std::vector<std::string>& arguments);

// Starts `serve` on 127.0.0.1:`port` over TLS with the PEM files `certificate` and `key`, and
// waits until it listens. Throws std::runtime_error, with what it said, when it does not.
std::unique_ptr<RunningService> start_server(const std::string& database_url, int port,
                                             const std::string& certificate,
                                             const std::string& key);

}  // namespace marlune::test
