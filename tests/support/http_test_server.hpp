// A real HTTP server for tests: tests/support/http_test_server.py run as a child process on
// 127.0.0.1, over plain TCP or TLS, answering from a script that a test may change between
// exchanges and recording every request's raw bytes. The TLS certificates are made with openssl
// once per test process, under /tmp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/child_process.hpp"

namespace marlune::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ScriptedResponse {
  enum class Action {
    kRespond,
    kHang,      // accept the request and never answer
    kClose,     // close the connection before answering
    kTruncate,  // announce the whole body, send half of it, close
  };
  enum class Coding { kIdentity, kGzip, kDeflate, kBrotli };
  // A body made as it is sent and never held whole, for answers of any size: `body`, then zero
  // bytes up to `size` in all, put through each of `codings` in turn; sent chunked or, uncoded
  // and not chunked, with its whole Content-Length.
  struct Generated {
    std::int64_t size = 0;  // kEndless never ends
    std::vector<Coding> codings{};
    bool chunked = true;
  };
  static constexpr std::int64_t kEndless = -1;

  int status = 200;
  HeaderList headers;  // sent in this order; Content-Length follows unless given here
  std::string body;    // before any content coding
  Coding coding = Coding::kIdentity;
  Action action = Action::kRespond;
  std::optional<Generated> generated{};
  int bytes_per_second = 0;  // a trickle: the body goes one byte at a time; 0 sends it at once
};

// Request target (or path without query, or "*") to its responses: the n-th request to a key
// gets the n-th response and the last one repeats. Unscripted targets get 404.
using Script = std::map<std::string, std::vector<ScriptedResponse>>;

struct RecordedRequest {
  std::string raw;  // exactly the bytes received: request line, headers, blank line, body
  std::string method;
  std::string target;
  HeaderList headers;  // in the order received
  std::string body;
};

RecordedRequest parse_recorded_request(std::string raw);

// Test certificates, all made with openssl: a CA, a certificate it signed for 127.0.0.1 and
// localhost, one it signed for another host name only, one it signed for the tests' named
// catalogue host (MARLUNE_TEST_CATALOGUE_HOST), one it signed with the common name localhost and
// no subject alternative name, and a second CA that signed none of them.
struct TestCertificates {
  std::string ca;  // PEM of the CA, usable as the client's bundle
  std::string other_ca;
  std::string server_certificate;
  std::string server_key;
  std::string wrong_host_certificate;
  std::string wrong_host_key;
  std::string catalogue_host_certificate;
  std::string catalogue_host_key;
  std::string common_name_only_certificate;
  std::string common_name_only_key;
};

// Made on the first call; the test run fails when openssl does.
const TestCertificates& test_certificates();

// Starts the server in its constructor and waits until it listens; kills it in its destructor.
// Throws std::runtime_error when the server cannot be started.
class TestHttpServer {
 public:
  enum class Transport { kPlain, kTls, kTlsWrongHost, kTlsCatalogueHost, kTlsCommonNameOnly };

  // Listens at `address` and `port`, or at a port the system picks when it is 0.
  explicit TestHttpServer(Transport transport = Transport::kPlain, int port = 0,
                          const std::string& address = "127.0.0.1");
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT" (the address in brackets when it is
  // IPv6), without a final "/".
  const std::string& base_url() const { return base_url_; }
  std::string url(std::string_view target) const { return base_url_ + std::string(target); }
  int port() const { return port_; }

  // Replaces the script as a whole; the next request already sees the new one.
  void set_script(const Script& script);

  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;

 private:
  std::string directory_;
  std::string base_url_;
  int port_ = 0;
  ChildProcess server_;
};

}  // namespace marlune::test
