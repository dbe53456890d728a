// The real marlune-server on 127.0.0.1, plain and over TLS with the test CA, driven by the
// service's own client and by libcurl and raw sockets: the verify-then-report path, every
// refusal storing nothing, the catalogue as the service reads it, 304s, the bounds on slow,
// silent, oversized and too many clients, rate limits, no key in anything it prints, HEAD,
// and a stop that answers the requests under way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <csignal>
#include <filesystem>
#include <thread>

#include "net/https_client.hpp"
#include "net/wire.hpp"
#include "server/secrets.hpp"
#include "status/json_writer.hpp"
#include "status/status_client.hpp"
#include "storage/catalogue.hpp"
#include "support/console_capture.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"
#include "support/sandbox_fs.hpp"
#include "support/server_run.hpp"

namespace marlune::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Transport = TestMarluneServer::Transport;

constexpr const char* kCatalogueCsv =
    "title,artist,album,name,videoid\n"
    "Clair de Lune,Debussy,Suite bergamasque,clair,v1\n"
    "Gymnopedie No. 1,Satie,,gymno,v2\n";

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Answer = http::response<http::string_body>;

// A request's head, for a body of `body_size` bytes sent apart.
std::string request_head(const std::string& method, const std::string& target,
                         std::size_t body_size = 0) {
  return method + " " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body_size) +
         "\r\n\r\n";
}

// One connection to the server written and read by hand, plain or over TLS (the test CA
// verified): requests sent in parts, answers read as they come, several on one connection.
class HandConnection {
 public:
  HandConnection(int port, Transport transport) : tls_(transport == Transport::kTls) {
    context_.load_verify_file(test_certificates().ca);
    stream_.set_verify_mode(asio::ssl::verify_peer);
    stream_.next_layer().connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)});
    if (tls_) stream_.handshake(asio::ssl::stream_base::client);
  }

  void send(const std::string& bytes) {
    if (tls_) {
      asio::write(stream_, asio::buffer(bytes));
    } else {
      asio::write(stream_.next_layer(), asio::buffer(bytes));
    }
  }

  // The next answer, whole (its head alone for a HEAD); throws when the connection ends first.
  Answer answer(bool to_head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(to_head);
    if (tls_) {
      http::read(stream_, buffer_, parser);
    } else {
      http::read(stream_.next_layer(), buffer_, parser);
    }
    return parser.release();
  }

  int fd() { return stream_.next_layer().native_handle(); }

 private:
  bool tls_;
  asio::io_context io_;
  asio::ssl::context context_{asio::ssl::context::tls_client};
  asio::ssl::stream<asio::ip::tcp::socket> stream_{io_, context_};
  boost::beast::flat_buffer buffer_;
};

// Every header of `answer`, as sent.
std::vector<std::pair<std::string, std::string>> headers_of(const Answer& answer) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& field : answer) headers.emplace_back(field.name_string(), field.value());
  return headers;
}

// Sends SIGTERM and waits until the server says it is stopping; false when it never does.
bool signal_stop(const TestMarluneServer& server) {
  if (::kill(server.pid(), SIGTERM) != 0) return false;
  return wait_until([&] { return server.output().find("stopping") != std::string::npos; },
                    std::chrono::seconds(10), std::chrono::milliseconds(10));
}

// True when the server's process ends within `limit`; stop() then gives its exit status.
bool ended_within(TestMarluneServer& server, std::chrono::milliseconds limit) {
  return wait_until([&] { return server.ended(); }, limit, std::chrono::milliseconds(20));
}

// Waits until the server has accepted at least `connections` besides the one asking its metrics.
bool accepted(const TestMarluneServer& server, int connections) {
  const std::string gauge = "\nmarlune_connections_open ";
  return wait_until(
      [&] {
        const std::string metrics = fetch({server.url("/metrics")}).body;
        const std::size_t at = metrics.find(gauge);
        return at != std::string::npos &&
               std::stoi(metrics.substr(at + gauge.size())) > connections;
      },
      std::chrono::seconds(10));
}

// The number of plays /api/history holds.
std::size_t history_size(const TestMarluneServer& server) {
  const Fetched history = fetch({server.url("/api/history")});
  EXPECT_EQ(history.status, 200) << history.body;
  return boost::json::parse(history.body).at("plays").as_array().size();
}

// A server with a user "ada" and a small catalogue, as its owner sets it up.
class ServerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    require_sandbox();
    write_file("/tmp/catalogue.csv", kCatalogueCsv);
    ASSERT_EQ(
        run_server_command(database_, {"catalogue", "import", "/tmp/catalogue.csv"}).exit_status,
        0);
    key_ = add_server_user(database_, "ada");
  }

  std::unique_ptr<TestMarluneServer> start(Transport transport = Transport::kPlain,
                                           const std::vector<std::string>& options = {}) {
    return std::make_unique<TestMarluneServer>(database_, transport, options);
  }

  std::string database_ = fresh_server_database();
  std::string key_;
};

TEST_F(ServerProcess, TheServicesOwnClientVerifiesAndReportsOverPlainAndTls) {
  for (const Transport transport : {Transport::kPlain, Transport::kTls}) {
    SCOPED_TRACE(transport == Transport::kTls ? "TLS" : "plain");
    const auto server = start(transport);
    reset_android_roots();
    make_directories("/sdcard/marlune");
    write_file("/sdcard/marlune/key.txt", key_ + "\n");  // as a user saves it
    ::setenv("MSSERVER", server->base_url().c_str(), 1);
    HttpSettings settings;
    settings.ca_bundle = test_certificates().ca;

    test::ConsoleCapture console;
    const std::optional<std::string> code = get_verification_code(settings);
    EXPECT_EQ(console.printed(), "Verification success\n");
    ASSERT_TRUE(code);
    EXPECT_TRUE(server::looks_like_code(*code));
    EXPECT_TRUE(send_status({.music = "clair",
                             .time = 1700000000,
                             .videoid = std::string("v1"),
                             .verificationcode = *code,
                             .resetstatus = "true"},
                            settings));
    ::unsetenv("MSSERVER");

    const Fetched now = fetch({server->url("/api/now")});
    ASSERT_EQ(now.status, 200);
    const boost::json::value users = boost::json::parse(now.body).at("users");
    ASSERT_EQ(users.as_array().size(), 1U);
    EXPECT_EQ(users.at(0).at("user").as_string(), "ada");
    EXPECT_TRUE(users.at(0).at("playing").as_bool());
    EXPECT_EQ(users.at(0).at("last").at("music").as_string(), "clair");
    EXPECT_EQ(users.at(0).at("last").at("phone_time").as_string(), "1700000000");

    // The code served once: the same report again is refused and stores nothing.
    const std::size_t stored = history_size(*server);
    EXPECT_EQ(post_report(*server, report_body(*code)).status, 403);
    EXPECT_EQ(history_size(*server), stored);
  }
}

TEST_F(ServerProcess, VerifyKeyAnswersACodeForTheKeyAndZeroForAnythingElse) {
  const auto server = start();
  for (const std::string& text : {key_, key_ + "\n", key_ + "\r\n", "  " + key_ + " \n\n"}) {
    const Fetched answer = verify_key(*server, text);
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(server::looks_like_code(answer.body)) << answer.body;
    EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
  }
  const std::string bob = add_server_user(database_, "bob");
  ASSERT_EQ(run_server_command(database_, {"user", "revoke", "bob"}).exit_status, 0);
  const struct {
    std::string body;
    long status;
  } refused[] = {
      {key_body(bob), 403},  // revoked
      {key_body(key_ + "x"), 403}, {key_body(""), 403},  {key_body(key_.substr(1)), 403},
      {"{\"key\": 5}", 400},       {"key=" + key_, 400},
  };
  for (const auto& r : refused) {
    const Fetched answer = post_key(*server, r.body);
    EXPECT_EQ(answer.status, r.status) << r.body;
    EXPECT_EQ(answer.body, "0") << r.body;
  }
}

TEST_F(ServerProcess, RefusedReportsStoreNothing) {
  const auto server = start(Transport::kPlain, {"--code-lifetime", "1"});
  const std::string used = verify_key(*server, key_).body;
  ASSERT_EQ(post_report(*server, report_body(used)).status, 200);
  const std::string expired = verify_key(*server, key_).body;
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const std::string valid_but_malformed = verify_key(*server, key_).body;
  const struct {
    std::string what;
    std::string body;
    long status;
  } refused[] = {
      {"reused code", report_body(used), 403},
      {"expired code", report_body(expired), 403},
      {"unknown code", report_body(std::string(64, 'A')), 403},
      {"code of another form", report_body("short"), 403},
      {"not JSON", "music=clair&verificationcode=" + valid_but_malformed, 400},
      {"no resetstatus",
       *write_json_object({{wire::kMusic, std::string("m")},
                           {wire::kTime, std::string("1")},
                           {wire::kVideoId, std::string("v")},
                           {wire::kVerificationCode, valid_but_malformed}}),
       400},
      {"oversized", report_body(valid_but_malformed, std::string(9000, 'x')), 413},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(post_report(*server, r.body).status, r.status) << r.what;
  }
  EXPECT_EQ(history_size(*server), 1U);
  // The code of the malformed reports was never consumed.
  EXPECT_EQ(post_report(*server, report_body(valid_but_malformed)).status, 200);
  EXPECT_EQ(history_size(*server), 2U);
}

TEST_F(ServerProcess, TheCatalogueIsWhatTheServiceReadsWithValidatorsAnd304s) {
  const auto server = start(Transport::kTls);
  const std::string url = server->url(wire::kCataloguePath);
  reset_android_roots();
  make_directories("/sdcard/marlune");
  HttpSettings settings;
  settings.ca_bundle = test_certificates().ca;
  CatalogueFailureMemory memory;
  // The service's download from the status server it reports to.
  ::setenv("MSSERVER", server->base_url().c_str(), 1);
  const std::vector<CatalogueEntry> entries =
      get_db_values(CatalogueSource{}, settings, memory).value_or(std::vector<CatalogueEntry>{});
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].listmusicname, "clair");
  EXPECT_EQ(std::get<std::string>(entries[0].listvideoid), "v1");
  EXPECT_EQ(full_name(entries[0]), "Clair de Lune, Debussy, Suite bergamasque");
  EXPECT_EQ(full_name(entries[1]), "Gymnopedie No. 1, Satie, Music");

  const Fetched whole = fetch({url});
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-length"), std::to_string(whole.body.size()));
  EXPECT_EQ(whole.body, read_file("/sdcard/marlune/music.db"));
  const std::string etag = whole.header("etag");
  const std::string modified = whole.header("last-modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(fetch({url, "GET", "", {"If-None-Match: " + etag}}).status, 304);
  EXPECT_EQ(fetch({url, "GET", "", {"If-Modified-Since: " + modified}}).status, 304);
  EXPECT_EQ(fetch({url, "GET", "", {"If-None-Match: \"0-stale\""}}).status, 200);

  // A new import while it runs is served soon after, under a new validator.
  write_file("/tmp/new.csv", "title,artist,album,name,videoid\nNew,Song,,new,v9\n");
  ASSERT_EQ(run_server_command(database_, {"catalogue", "import", "/tmp/new.csv"}).exit_status, 0);
  Fetched changed;
  wait_until(
      [&] {
        changed = fetch({url, "GET", "", {"If-None-Match: " + etag}});
        return changed.status != 304;
      },
      std::chrono::seconds(5));
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.header("etag"), etag);
  std::filesystem::remove("/sdcard/marlune/music.db");
  const std::vector<CatalogueEntry> fresh =
      get_db_values(CatalogueSource{}, settings, memory).value_or(std::vector<CatalogueEntry>{});
  ::unsetenv("MSSERVER");
  ASSERT_EQ(fresh.size(), 1U);
  EXPECT_EQ(full_name(fresh[0]), "New, Song, Music");
}

TEST_F(ServerProcess, NoCatalogueBeforeTheFirstImport) {
  const TestMarluneServer server(fresh_server_database());
  EXPECT_EQ(fetch({server.url(wire::kCataloguePath)}).status, 404);
  EXPECT_EQ(fetch({server.url("/healthz")}).body, "ok");
}

TEST_F(ServerProcess, SlowSilentAndJunkClientsAreDroppedAndTheServerGoesOn) {
  const auto server = start(Transport::kPlain, {"--request-timeout", "1", "--idle-timeout", "1"});
  const UniqueFd silent = connect_to_loopback(server->port());
  const UniqueFd slow = connect_to_loopback(server->port());
  ASSERT_TRUE(silent.valid() && slow.valid());
  // A slowloris client: a header line every 300 ms, never the end of the header.
  std::thread trickle([fd = slow.get()] {
    const std::string start =
        "POST " + std::string(wire::kVerifyKeyPath) + " HTTP/1.1\r\nHost: x\r\n";
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (::send(fd, "X-A: b\r\n", 8, MSG_NOSIGNAL) < 0) return;
    }
  });
  EXPECT_TRUE(closed_within(silent.get(), std::chrono::seconds(3)));
  EXPECT_TRUE(closed_within(slow.get(), std::chrono::seconds(3)));
  trickle.join();

  const struct {
    std::string what;
    std::string bytes;
    std::string status;
  } junk[] = {
      {"binary", std::string("\x16\x03\x01\x00\xff\x00\x00", 7) + "\r\n\r\n", "HTTP/1.1 400"},
      {"bad request line", "GET\r\n\r\n", "HTTP/1.1 400"},
      {"huge header", "GET /healthz HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"body larger than announced limit", request_head("POST", wire::kVerifyKeyPath, 100000),
       "HTTP/1.1 413"},
  };
  for (const auto& j : junk) {
    const UniqueFd fd = connect_to_loopback(server->port());
    ASSERT_TRUE(fd.valid());
    ::send(fd.get(), j.bytes.data(), j.bytes.size(), MSG_NOSIGNAL);
    char answer[1024] = {};
    const ssize_t got = ::recv(fd.get(), answer, sizeof answer - 1, 0);
    const std::string text(answer, got > 0 ? static_cast<std::size_t>(got) : 0);
    EXPECT_THAT(text, ::testing::StartsWith(j.status)) << j.what;
    EXPECT_THAT(text, HasSubstr("\r\nX-Content-Type-Options: nosniff\r\n")) << j.what;
    EXPECT_TRUE(closed_within(fd.get(), std::chrono::seconds(3))) << j.what;
  }
  EXPECT_EQ(fetch({server->url("/healthz")}).body, "ok");
}

TEST_F(ServerProcess, ConnectionsPastTheBoundAreClosedAtOnce) {
  const auto server = start(Transport::kPlain, {"--max-connections", "3"});
  std::vector<UniqueFd> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connect_to_loopback(server->port()));
    ASSERT_TRUE(held.back().valid());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // accepted, now counted
  const UniqueFd extra = connect_to_loopback(server->port());
  ASSERT_TRUE(extra.valid());
  EXPECT_TRUE(closed_within(extra.get(), std::chrono::seconds(2)));
  held.clear();
  Fetched health;
  wait_until(
      [&] {
        health = fetch({server->url("/healthz")});
        return health.status == 200;
      },
      std::chrono::milliseconds(2500));
  EXPECT_EQ(health.status, 200);
  EXPECT_THAT(fetch({server->url("/metrics")}).body,
              HasSubstr("marlune_connections_refused_total{reason=\"server_full\"} 1\n"));
}

TEST_F(ServerProcess, VerifyKeyIsRateLimitedPerKeyAndPerAddress) {
  {
    // A key's successes are limited; other keys' failures are not charged to it.
    const auto server = start(Transport::kPlain, {"--key-rate", "4", "--address-rate", "0"});
    EXPECT_EQ(verify_key(*server, key_).status, 200);
    EXPECT_EQ(verify_key(*server, key_ + "\n").status, 200);  // the same key, trimmed
    const Fetched limited = verify_key(*server, key_);
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body, "0");
    EXPECT_EQ(verify_key(*server, "another key").status, 403);  // other keys go on
  }
  // An address's failures are limited, and never refuse a right key from it (a carrier's NAT).
  const auto server = start(Transport::kPlain, {"--key-rate", "4", "--address-rate", "4"});
  EXPECT_EQ(verify_key(*server, "one").status, 403);
  EXPECT_EQ(post_key(*server, "not json").status, 400);
  EXPECT_EQ(verify_key(*server, "two").status, 429);
  EXPECT_EQ(post_key(*server, "not json").status, 429);
  EXPECT_EQ(verify_key(*server, key_).status, 200);
  EXPECT_EQ(verify_key(*server, key_).status, 200);
  EXPECT_EQ(verify_key(*server, key_).status, 429);  // its own rate still limits it
  EXPECT_THAT(fetch({server->url("/metrics")}).body,
              HasSubstr("marlune_verifications_limited_total 3\n"));
}

TEST_F(ServerProcess, BehindATrustedProxyTheForwardedAddressIsLimited) {
  const auto forwarded = [](const TestMarluneServer& server, const std::string& address,
                            std::vector<std::string> client_lines = {}) {
    client_lines.push_back("X-Forwarded-For: 203.0.113.9, " + address);
    return fetch({server.url(wire::kVerifyKeyPath), "POST", key_body("k"), client_lines}).status;
  };
  {
    const auto server = start(Transport::kPlain,
                              {"--address-rate", "2", "--key-rate", "0", "--trust-forwarded-for"});
    EXPECT_EQ(forwarded(*server, "198.51.100.1"), 403);
    EXPECT_EQ(forwarded(*server, "198.51.100.1"), 429);
    EXPECT_EQ(forwarded(*server, "198.51.100.2"), 403);  // another client behind the proxy
    // The client's own lines ahead of the proxy's are part of one list: the last is the proxy's.
    EXPECT_EQ(forwarded(*server, "198.51.100.2", {"X-Forwarded-For: 198.51.100.3"}), 429);
    EXPECT_EQ(forwarded(*server, "198.51.100.4, ", {"X-Forwarded-For: 198.51.100.5"}), 403);
    EXPECT_EQ(forwarded(*server, "198.51.100.4", {"X-Forwarded-For: 198.51.100.6"}), 429);
  }
  // Not trusted, the header is ignored: the peer is the one client.
  const auto server = start(Transport::kPlain, {"--address-rate", "2", "--key-rate", "0"});
  EXPECT_EQ(forwarded(*server, "198.51.100.1"), 403);
  EXPECT_EQ(forwarded(*server, "198.51.100.2"), 429);
}

TEST_F(ServerProcess, NoKeyCodeOrHashInAnythingItPrintsOrAnswers) {
  const auto server = start();
  const std::string code = verify_key(*server, key_ + "\n").body;
  ASSERT_EQ(post_report(*server, report_body(code)).status, 200);
  post_report(*server, report_body(code));  // refused
  // 404, the key in the path
  fetch({server->url(std::string(wire::kVerifyKeyPath) + "/" + key_), "POST", key_body(key_)});
  post_report(*server, *write_json_object({{wire::kMusic, key_}}));
  std::string answered;
  for (const char* target :
       {"/metrics", "/api/now", "/api/history", "/api/top", "/api/users/ada"}) {
    const Fetched got = fetch({server->url(target)});
    EXPECT_EQ(got.status, 200) << target;
    answered += got.body;
  }
  EXPECT_THAT(answered, HasSubstr("marlune_codes_issued_total 1"));
  answered += run_server_command(database_, {"user", "list"}).output;
  EXPECT_EQ(server->stop(), 0);
  const std::string printed = server->output() + answered;
  for (const std::string& secret :
       {key_, code, server::hash_secret(key_), server::hash_secret(code)}) {
    EXPECT_THAT(printed, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(printed, HasSubstr("stopping"));
}

TEST_F(ServerProcess, DashboardJsonHasItsShapeAndRefusesBadQueries) {
  const auto server = start();
  for (const char* music : {"clair", "gymno", "clair"}) {
    ASSERT_EQ(report_with_key(*server, key_, music), 200);
  }
  const boost::json::value top = boost::json::parse(fetch({server->url("/api/top?limit=1")}).body);
  ASSERT_EQ(top.at("songs").as_array().size(), 1U);
  EXPECT_EQ(top.at("songs").at(0).at("music").as_string(), "clair");
  EXPECT_EQ(top.at("songs").at(0).at("plays").as_int64(), 2);
  const boost::json::value user = boost::json::parse(fetch({server->url("/api/users/ada")}).body);
  EXPECT_EQ(user.at("last").at("music").as_string(), "clair");
  EXPECT_EQ(user.at("history").as_array().size(), 3U);
  EXPECT_EQ(user.at("history").at(0).at("session").as_int64(), 3);
  EXPECT_EQ(user.at("top").as_array().size(), 2U);
  const boost::json::value history =
      boost::json::parse(fetch({server->url("/api/history?user=ada&limit=2")}).body);
  EXPECT_EQ(history.at("plays").as_array().size(), 2U);
  const struct {
    std::string target;
    long status;
  } refused[] = {
      {"/api/users/nobody", 404}, {"/api/users/a%20b", 404},       {"/api/history?limit=0", 400},
      {"/api/top?limit=x", 400},  {"/api/history?user=a%27", 400}, {"/api/nothing", 404},
      {"/nothing", 404}};
  for (const auto& r : refused) {
    const Fetched answer = fetch({server->url(r.target)});
    EXPECT_EQ(answer.status, r.status) << r.target;
    EXPECT_EQ(answer.header("x-content-type-options"), "nosniff") << r.target;
  }
  EXPECT_EQ(fetch({server->url("/metrics")}).header("x-content-type-options"), "nosniff");
  EXPECT_EQ(fetch({server->url(wire::kVerifyKeyPath)}).status, 405);
  EXPECT_EQ(fetch({server->url("/api/now"), "POST", "{}"}).status, 405);
}

TEST_F(ServerProcess, AStopAnswersTheRequestsUnderWayAndRefusesNewConnections) {
  for (const Transport transport : {Transport::kPlain, Transport::kTls}) {
    SCOPED_TRACE(transport == Transport::kTls ? "TLS" : "plain");
    auto server = start(transport);
    const std::size_t stored = history_size(*server);
    // A report on a fresh connection, and one on a connection kept alive after an answer: both
    // have their head sent, not their body, when the stop comes.
    const std::string reports[] = {report_body(verify_key(*server, key_).body),
                                   report_body(verify_key(*server, key_).body)};
    HandConnection fresh(server->port(), transport);
    HandConnection kept(server->port(), transport);
    kept.send(request_head("GET", "/healthz"));
    ASSERT_EQ(kept.answer().body(), "ok");
    fresh.send(request_head("POST", wire::kReportPath, reports[0].size()));
    kept.send(request_head("POST", wire::kReportPath, reports[1].size()));
    ASSERT_TRUE(accepted(*server, 2));

    ASSERT_TRUE(signal_stop(*server));
    EXPECT_FALSE(connect_to_loopback(server->port()).valid());
    fresh.send(reports[0]);
    kept.send(reports[1]);
    for (HandConnection* connection : {&fresh, &kept}) {
      const Answer answer = connection->answer();
      EXPECT_EQ(answer.result_int(), 200);
      EXPECT_EQ(answer.body(), "OK");
      EXPECT_EQ(answer[http::field::connection], "close");
      EXPECT_TRUE(closed_within(connection->fd(), std::chrono::seconds(5)));
    }
    EXPECT_TRUE(ended_within(*server, std::chrono::seconds(15)));
    EXPECT_EQ(server->stop(), 0);
    server = start(transport);
    EXPECT_EQ(history_size(*server), stored + 2);
  }
}

TEST_F(ServerProcess, AnIdleKeptAliveConnectionDoesNotHoldAStop) {
  for (const Transport transport : {Transport::kPlain, Transport::kTls}) {
    SCOPED_TRACE(transport == Transport::kTls ? "TLS" : "plain");
    // Only the idle connection's close can end the stop before 30 s.
    const auto server = start(transport, {"--idle-timeout", "30", "--drain-timeout", "30"});
    HandConnection idle(server->port(), transport);
    idle.send(request_head("GET", "/healthz"));
    const Answer answer = idle.answer();
    ASSERT_EQ(answer.result_int(), 200);
    ASSERT_TRUE(answer.keep_alive());
    ASSERT_TRUE(signal_stop(*server));
    EXPECT_TRUE(closed_within(idle.fd(), std::chrono::seconds(10)));
    EXPECT_TRUE(ended_within(*server, std::chrono::seconds(10)));
    EXPECT_EQ(server->stop(), 0);
  }
}

TEST_F(ServerProcess, AConnectionThatNeverSendsEndsTheStopAtTheDrainTimeOrASecondSignal) {
  const struct {
    std::string what;
    std::vector<std::string> options;
    bool second_signal;
  } cases[] = {
      {"drain time", {"--request-timeout", "60", "--drain-timeout", "1"}, false},
      {"second signal", {"--request-timeout", "60", "--drain-timeout", "60"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto server = start(Transport::kPlain, c.options);
    const UniqueFd silent = connect_to_loopback(server->port());
    ASSERT_TRUE(silent.valid());
    ASSERT_TRUE(accepted(*server, 1));
    ASSERT_TRUE(signal_stop(*server));
    if (c.second_signal) {
      ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    }
    EXPECT_TRUE(ended_within(*server, std::chrono::seconds(20)));
    EXPECT_EQ(server->stop(), 0);
    EXPECT_THAT(server->output(),
                HasSubstr(c.second_signal ? "stopping at once"
                                          : "1 connections cut at the end of the drain time"));
  }
}

TEST_F(ServerProcess, HeadAnswersAsGetWithoutTheBody) {
  const auto server = start();
  HandConnection connection(server->port(), Transport::kPlain);
  for (const std::string target :
       {"/healthz", "/api/now", wire::kCataloguePath, "/api/users/ada", "/", "/nothing"}) {
    SCOPED_TRACE(target);
    // The HEAD first: a body after its head would spoil the GET's answer on this connection.
    connection.send(request_head("HEAD", target));
    const Answer head = connection.answer(true);
    connection.send(request_head("GET", target));
    const Answer get = connection.answer();
    EXPECT_EQ(head.result_int(), get.result_int());
    EXPECT_EQ(headers_of(head), headers_of(get));
    EXPECT_EQ(head[http::field::content_length], std::to_string(get.body().size()));
    EXPECT_EQ(get.count("X-Content-Type-Options"), 1U);  // once, the page's own too
    EXPECT_EQ(get["X-Content-Type-Options"], "nosniff");
    EXPECT_FALSE(get.body().empty());
  }

  connection.send(request_head("GET", wire::kCataloguePath));
  const std::string etag(connection.answer()[http::field::etag]);
  const auto conditional = [&](const std::string& method) {
    connection.send(method + " " + wire::kCataloguePath + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                    "If-None-Match: " + etag + "\r\n\r\n");
    return connection.answer(method == "HEAD");
  };
  const Answer unchanged = conditional("HEAD");
  EXPECT_EQ(unchanged.result_int(), 304);
  EXPECT_EQ(unchanged[http::field::etag], etag);
  EXPECT_EQ(headers_of(unchanged), headers_of(conditional("GET")));
  // Regression: a 304 said "Content-Length: 0", which a cache may take for the stored body's.
  EXPECT_EQ(unchanged.count(http::field::content_length), 0U);

  const struct {
    std::string method;
    std::string target;
    std::string allowed;
  } refused[] = {
      {"POST", "/api/now", "GET, HEAD"},
      {"POST", "/healthz", "GET, HEAD"},
      {"PUT", wire::kCataloguePath, "GET, HEAD"},
      {"POST", "/", "GET, HEAD"},
      {"HEAD", wire::kVerifyKeyPath, "POST"},
      {"HEAD", wire::kReportPath, "POST"},  // clang-format: one case a line
  };
  for (const auto& r : refused) {
    connection.send(request_head(r.method, r.target));
    const Answer answer = connection.answer(r.method == "HEAD");
    EXPECT_EQ(answer.result_int(), 405) << r.method << " " << r.target;
    EXPECT_EQ(answer[http::field::allow], r.allowed) << r.method << " " << r.target;
    EXPECT_EQ(answer["X-Content-Type-Options"], "nosniff") << r.method << " " << r.target;
  }
}

}  // namespace
}  // namespace marlune::test
