#include "support/server_run.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

#include "base/ascii.hpp"
#include "base/subprocess.hpp"
#include "net/wire.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"
#include "support/sandbox_fs.hpp"

namespace marlune::test {

namespace {

constexpr std::chrono::seconds kCommandTimeLimit{30};
constexpr std::chrono::seconds kStartTimeLimit{10};
constexpr std::string_view kListening = "listening on ";
// Every host and port of a URL to 127.0.0.1 at the same port (CURLOPT_CONNECT_TO).
constexpr const char* kToLoopback = "::127.0.0.1:";

// The server is a program of this machine in every build: it runs as it stands, never in the
// phone root nor under the emulator.
std::vector<std::string> server_command(const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {MARLUNE_SERVER_BINARY};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

std::size_t take_header(char* data, std::size_t size, std::size_t count, void* headers) {
  const std::string line(data, size * count);
  const std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = ascii_lower(c);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n") + 1);
    (*static_cast<std::map<std::string, std::string>*>(headers))[name] = value;
  }
  return size * count;
}

}  // namespace

std::string fresh_server_database() {
  static int made = 0;
  return "sqlite:/tmp/marlune-server-" + std::to_string(++made) + ".db";
}

ServerCommandRun run_server_command(const std::string& database,
                                    const std::vector<std::string>& arguments) {
  static int runs = 0;
  const std::string errors = "/tmp/marlune-server-command-" + std::to_string(++runs) + ".err";
  std::vector<std::string> command = {"/bin/sh", "-c", "exec \"$@\" 2>" + errors, "sh"};
  std::vector<std::string> server_arguments = {"--database", database};
  server_arguments.insert(server_arguments.end(), arguments.begin(), arguments.end());
  const std::vector<std::string> server = server_command(server_arguments);
  command.insert(command.end(), server.begin(), server.end());
  const CapturedRun run = run_captured(command, kCommandTimeLimit);
  return {run.outcome == CapturedRun::Outcome::kExited ? run.exit_status : -1, run.output,
          exists(errors) ? read_file(errors) : std::string()};
}

std::string add_server_user(const std::string& database, const std::string& name) {
  const ServerCommandRun added = run_server_command(database, {"user", "add", name});
  if (added.exit_status != 0 || added.output.empty()) {
    throw std::runtime_error("user add " + name + " failed");
  }
  return added.output.substr(0, added.output.find('\n'));
}

namespace {

std::vector<std::string> serve_arguments(const std::string& database,
                                         TestMarluneServer::Transport transport,
                                         const std::vector<std::string>& options) {
  std::vector<std::string> arguments = {"--database", database, "serve", "--listen", "127.0.0.1:0"};
  const TestCertificates& certificates = test_certificates();
  if (transport == TestMarluneServer::Transport::kTls) {
    arguments.insert(arguments.end(), {"--tls-cert", certificates.server_certificate, "--tls-key",
                                       certificates.server_key});
  } else if (transport == TestMarluneServer::Transport::kTlsCatalogueHost) {
    arguments.insert(arguments.end(), {"--tls-cert", certificates.catalogue_host_certificate,
                                       "--tls-key", certificates.catalogue_host_key});
  }
  arguments.insert(arguments.end(), options.begin(), options.end());
  return arguments;
}

}  // namespace

TestMarluneServer::TestMarluneServer(const std::string& database, Transport transport,
                                     const std::vector<std::string>& options)
    : TestMarluneServer(serve_arguments(database, transport, options)) {}

TestMarluneServer TestMarluneServer::started_with(const std::vector<std::string>& arguments) {
  return TestMarluneServer(arguments);
}

TestMarluneServer::TestMarluneServer(const std::vector<std::string>& arguments) {
  service_ =
      std::make_unique<RunningService>(RunningService::NativeCommand{server_command(arguments)});
  const auto listening = [this] {
    const std::string printed = service_->errors();
    const std::size_t at = printed.find(kListening);
    const std::size_t end = printed.find('\n', at);
    if (at == std::string::npos || end == std::string::npos) return false;
    base_url_ = printed.substr(at + kListening.size(), end - at - kListening.size());
    port_ = std::stoi(base_url_.substr(base_url_.rfind(':') + 1));
    return true;
  };
  if (!wait_until(listening, kStartTimeLimit, std::chrono::milliseconds(10))) {
    throw std::runtime_error("marlune-server did not listen: " + service_->errors());
  }
}

std::string TestMarluneServer::output() const {
  std::string printed;
  for (const std::string& line : service_->lines()) printed += line + "\n";
  return printed + service_->errors();
}

int TestMarluneServer::stop() { return service_->stop(SIGTERM); }

Fetched fetch(const FetchRequest& request) {
  Fetched fetched;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {0, {}, {}, "curl_easy_init failed"};
  curl_slist* headers = nullptr;
  for (const std::string& header : request.headers)
    headers = curl_slist_append(headers, header.c_str());
  curl_slist* loopback = curl_slist_append(nullptr, kToLoopback);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, loopback);
  curl_easy_setopt(curl, CURLOPT_CAINFO, test_certificates().ca.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetched.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, take_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &fetched.headers);
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  const CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &fetched.status);
  } else {
    fetched.failure = curl_easy_strerror(code);
  }
  curl_slist_free_all(headers);
  curl_slist_free_all(loopback);
  curl_easy_cleanup(curl);
  return fetched;
}

Fetched post_key(const TestMarluneServer& server, const std::string& body) {
  return fetch({server.url(wire::kVerifyKeyPath), "POST", body});
}

Fetched verify_key(const TestMarluneServer& server, const std::string& key) {
  return post_key(server, key_body(key));
}

Fetched post_report(const TestMarluneServer& server, const std::string& body) {
  return fetch({server.url(wire::kReportPath), "POST", body});
}

long send_report(const TestMarluneServer& server, const std::string& code,
                 const std::string& music) {
  return post_report(server, report_body(code, music, "false")).status;
}

long report_with_key(const TestMarluneServer& server, const std::string& key,
                     const std::string& music) {
  const Fetched code = verify_key(server, key);
  if (code.status != 200) return code.status;
  return post_report(server, report_body(code.body, music)).status;
}

UniqueFd connect_to_loopback(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.valid() ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return fd;
}

bool closed_within(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return true;
  }
}

}  // namespace marlune::test
