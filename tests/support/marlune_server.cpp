#include "support/marlune_server.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace marlune::test {

namespace {

// An owner's command ends in moments; a server listens in moments, under the sanitizers too.
constexpr std::chrono::seconds kCommandLimit{30};
constexpr std::chrono::seconds kListenLimit{30};

std::vector<std::string> with_database(const std::string& database_url,
                                       const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"--database", database_url};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

}  // namespace

ServerCommandRun run_server_command(const std::string& database_url,
                                    const std::vector<std::string>& arguments) {
  RunningService command(with_database(database_url, arguments), MARLUNE_SERVER_BINARY);
  command.wait_for_line("\n", kCommandLimit);  // no line holds a line feed: returns once it ended
  ServerCommandRun run;
  run.exit_status = command.stop();
  run.lines = command.lines();
  run.errors = command.errors();
  return run;
}

std::unique_ptr<RunningService> start_server(const std::string& database_url, int port,
                                             const std::string& certificate,
                                             const std::string& key) {
  auto server = std::make_unique<RunningService>(
      with_database(database_url, {"serve", "--listen", "127.0.0.1:" + std::to_string(port),
                                   "--tls-cert", certificate, "--tls-key", key}),
      MARLUNE_SERVER_BINARY);
  const auto deadline = std::chrono::steady_clock::now() + kListenLimit;
  while (server->errors().find("listening on ") == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("marlune-server did not listen: " + server->errors());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return server;
}

}  // namespace marlune::test
