// marlune-server for tests: the real binary run natively in the sandbox (in the phone build too,
// beside the phone root), `serve` on 127.0.0.1 at a port the system picks (plain, or over TLS
// with a certificate of the test CA), the owner's commands run to their end, and a real HTTP
// client (libcurl) and raw connections to drive it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "support/phone_bodies.hpp"
#include "support/service_run.hpp"

namespace marlune::test {

// "sqlite:/tmp/marlune-server-N.db", a database no test has used yet.
std::string fresh_server_database();

struct ServerCommandRun {
  int exit_status = -1;  // -1 when it did not end by itself within 30 s
  std::string output;    // standard output
  std::string errors;    // standard error
};

// marlune-server --database DATABASE ARGUMENTS..., run to its end.
ServerCommandRun run_server_command(const std::string& database,
                                    const std::vector<std::string>& arguments);

// The new key of `name` (user add), which must succeed.
std::string add_server_user(const std::string& database, const std::string& name);

// `marlune-server serve` running until destroyed; throws std::runtime_error when it does not
// listen within 10 s.
class TestMarluneServer {
 public:
  // kTls's certificate names 127.0.0.1, kTlsCatalogueHost's the tests' named catalogue host.
  enum class Transport { kPlain, kTls, kTlsCatalogueHost };
  explicit TestMarluneServer(const std::string& database, Transport transport = Transport::kPlain,
                             const std::vector<std::string>& options = {});
  // marlune-server started with exactly `arguments`, e.g. {"--config", FILE, "serve"}.
  static TestMarluneServer started_with(const std::vector<std::string>& arguments);

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  const std::string& base_url() const { return base_url_; }
  std::string url(std::string_view target) const { return base_url_ + std::string(target); }
  int port() const { return port_; }
  pid_t pid() const { return service_->pid(); }
  // True once it has ended, which reaps it (stop() then gives its status); never waits.
  bool ended() { return service_->ended(); }
  // All it has printed so far, standard output and standard error.
  std::string output() const;
  // Stops it with SIGTERM and gives its exit status.
  int stop();

 private:
  explicit TestMarluneServer(const std::vector<std::string>& arguments);

  std::unique_ptr<RunningService> service_;
  std::string base_url_;
  int port_ = 0;
};

struct FetchRequest {
  std::string url;
  std::string method = "GET";
  std::string body{};                  // sent when the method is POST
  std::vector<std::string> headers{};  // "Name: value"
};

struct Fetched {
  long status = 0;  // 0 when the exchange failed
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string failure;

  // The value of the header `name` (lower case), empty when absent.
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

// One exchange over a connection of its own to 127.0.0.1, whatever host the URL names (every
// test server listens there; the name is the one the peer's certificate must carry); https
// peers verified against the test CA.
Fetched fetch(const FetchRequest& request);

// A phone's key exchange with `server`: the answer to `body` posted to /verifykey.
Fetched post_key(const TestMarluneServer& server, const std::string& body);
// post_key of key_body(key): the answer is the code, or "0".
Fetched verify_key(const TestMarluneServer& server, const std::string& key);
// The answer to `body` posted to `server`'s /musicstatus.html.
Fetched post_report(const TestMarluneServer& server, const std::string& body);

// POSTs to `server`'s /musicstatus.html the report of `music` that a phone sends with `code`
// (not opening a new session); gives the answer's status.
long send_report(const TestMarluneServer& server, const std::string& code,
                 const std::string& music);
// A phone's whole exchange: a code for `key`, then the report of `music` with it (opening a new
// session); the report's status, or the key exchange's when that gave no code.
long report_with_key(const TestMarluneServer& server, const std::string& key,
                     const std::string& music = "clair");

// A TCP connection to 127.0.0.1:PORT; not valid when it could not be made.
UniqueFd connect_to_loopback(int port);

// True when the peer closes `fd` (or resets it) within `limit`, whatever it sent before.
bool closed_within(int fd, std::chrono::milliseconds limit);

}  // namespace marlune::test
