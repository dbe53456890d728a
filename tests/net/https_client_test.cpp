#include "net/https_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"
#include "support/fake_resolver_daemon.hpp"
#include "support/http_test_server.hpp"
#include "support/sandbox_fs.hpp"

namespace marlune {
namespace {

using test::HeaderList;
using test::RecordedRequest;
using test::Script;
using test::ScriptedResponse;
using test::test_certificates;
using test::TestHttpServer;
using Action = ScriptedResponse::Action;
using Coding = ScriptedResponse::Coding;

HttpSettings test_settings() {
  return {test_certificates().ca, std::chrono::seconds(5), std::chrono::seconds(5)};
}

HttpRequest get(std::string url) { return {"GET", std::move(url), {}, {}}; }

HttpRequest post(std::string url, std::string body) {
  return {"POST", std::move(url), std::move(body), "application/json"};
}

ScriptedResponse redirect(int status, std::string location) {
  return {status, {{"Location", std::move(location)}}, {}, Coding::kIdentity, Action::kRespond};
}

const ScriptedResponse kArrived = {200, {{"Content-Type", "text/plain"}}, "arrived"};

// The request head the service must send: its own headers in this order, then the exchange's.
std::string expected_head(const std::string& method, const std::string& target, int port,
                          const std::string& exchange_headers = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUser-Agent: marlune/" MARLUNE_VERSION
         "\r\nAccept-Encoding: gzip, deflate, br\r\nAccept: */*\r\nConnection: keep-alive\r\n" +
         exchange_headers + "\r\n";
}

std::vector<std::string> header_names(const RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& header : request.headers) names.push_back(header.first);
  return names;
}

const std::vector<std::string> kGetHeaders = {"Host", "User-Agent", "Accept-Encoding", "Accept",
                                              "Connection"};
const std::vector<std::string> kPostHeaders = {"Host",        "User-Agent", "Accept-Encoding",
                                               "Accept",      "Connection", "Content-Length",
                                               "Content-Type"};

void expect_one_line_failure(const HttpResult& result) {
  EXPECT_FALSE(result.response) << "status " << result.response->status;
  EXPECT_FALSE(result.failure.empty());
  EXPECT_EQ(result.failure.find('\n'), std::string::npos) << result.failure;
}

class HttpsClient : public ::testing::Test {
 protected:
  TestHttpServer server;
};

TEST_F(HttpsClient, GetSendsExactlyTheServiceHeadersInOrder) {
  server.set_script({{"/assets/music.db", {kArrived}}});
  const HttpResult result = http_exchange(get(server.url("/assets/music.db")), test_settings());
  ASSERT_TRUE(result.response) << result.failure;
  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].raw, expected_head("GET", "/assets/music.db", server.port()));
}

TEST_F(HttpsClient, PostSendsContentLengthThenContentTypeThenTheBody) {
  server.set_script({{"*", {kArrived}}});
  // The large body is past the size at which libcurl would otherwise ask "Expect: 100-continue".
  for (const std::string& body :
       {std::string(R"({"key":"abc"})"), std::string(), std::string(2 << 20, 'x')}) {
    SCOPED_TRACE("body of " + std::to_string(body.size()) + " bytes");
    const std::size_t before = server.requests().size();
    const HttpResult result = http_exchange(post(server.url("/verifykey"), body), test_settings());
    ASSERT_TRUE(result.response) << result.failure;
    const std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().raw, expected_head("POST", "/verifykey", server.port(),
                                                 "Content-Length: " + std::to_string(body.size()) +
                                                     "\r\nContent-Type: application/json\r\n") +
                                       body);
  }
}

TEST_F(HttpsClient, EveryStatusIsAnAnswerWithItsContentTypeAndBody) {
  struct Case {
    ScriptedResponse scripted;
    std::optional<std::string> content_type;
  };
  const Case cases[] = {
      {{200, {{"Content-Type", "text/plain; charset=utf-8"}}, "fine"}, "text/plain; charset=utf-8"},
      {{404, {{"Content-Type", "text/html"}}, "<h1>Not Found</h1>"}, "text/html"},
      {{500, {}, "broken"}, std::nullopt},
      {{204, {}, ""}, std::nullopt},
      // Not a redirect to this client, or a redirect without a Location: the answer itself.
      {{300, {{"Location", "/elsewhere"}}, "choices"}, std::nullopt},
      {{302, {}, "no location"}, std::nullopt},
      {{302, {{"Location", ""}}, "empty location"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("status " + std::to_string(c.scripted.status) + " " + c.scripted.body);
    server.set_script({{"/page", {c.scripted}}});
    const HttpResult result = http_exchange(get(server.url("/page")), test_settings());
    ASSERT_TRUE(result.response) << result.failure;
    EXPECT_EQ(result.response->status, c.scripted.status);
    EXPECT_EQ(result.response->content_type, c.content_type);
    EXPECT_EQ(result.response->body, c.scripted.body);
  }
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST_F(HttpsClient, RedirectsBecomeTheRightFollowUp) {
  struct Case {
    int status;
    const char* method;
    const char* follow_up_method;
    bool body_kept;
  };
  const Case cases[] = {
      {301, "GET", "GET", false},  {302, "GET", "GET", false},  {303, "GET", "GET", false},
      {307, "GET", "GET", false},  {308, "GET", "GET", false},  {301, "POST", "GET", false},
      {302, "POST", "GET", false}, {303, "POST", "GET", false}, {307, "POST", "POST", true},
      {308, "POST", "POST", true},
  };
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.status) + "/" + c.method;
    SCOPED_TRACE(name);
    ScriptedResponse hop = redirect(c.status, "/to/" + name);
    hop.headers.emplace_back("Set-Cookie", "session=1");  // must not come back
    server.set_script({{"/from/" + name, {hop}}, {"/to/" + name, {kArrived}}});
    const HttpRequest request = {c.method, server.url("/from/" + name),
                                 c.method == std::string("POST") ? R"({"k":1})" : "",
                                 c.method == std::string("POST") ? "application/json" : ""};

    const HttpResult result = http_exchange(request, test_settings());
    ASSERT_TRUE(result.response) << result.failure;
    EXPECT_EQ(result.response->body, "arrived");
    const RecordedRequest follow_up = server.requests().back();
    EXPECT_EQ(follow_up.target, "/to/" + name);
    EXPECT_EQ(follow_up.method, c.follow_up_method);
    EXPECT_EQ(follow_up.body, c.body_kept ? request.body : "");
    EXPECT_EQ(header_names(follow_up), c.body_kept ? kPostHeaders : kGetHeaders);
  }
}

TEST_F(HttpsClient, RelativeLocationsResolveAgainstTheCurrentUrl) {
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string from;
    std::string location;
    std::string reached;
  };
  const Case cases[] = {
      {"/dir/page", "other", "/dir/other"},
      {"/dir/sub/page", "../up", "/dir/up"},
      {"/dir/page", "/root", "/root"},
      {"/dir/page?old=1", "?new=2", "/dir/page?new=2"},
      {"/dir/page", "//" + authority + "/same-scheme", "/same-scheme"},
      {"/dir/page", "http://" + authority + "/absolute", "/absolute"},
      {"/dir/page", "with space", "/dir/with%20space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.location);
    server.set_script({{c.from, {redirect(302, c.location)}}, {"*", {kArrived}}});
    const HttpResult result = http_exchange(get(server.url(c.from)), test_settings());
    ASSERT_TRUE(result.response) << result.failure;
    EXPECT_EQ(server.requests().back().target, c.reached);
  }
}

TEST_F(HttpsClient, ThirtyRedirectsAreFollowedAndTheThirtyFirstFails) {
  Script chain = {{"/hop/31", {kArrived}}};
  for (int hop = 0; hop < 31; ++hop) {
    chain["/hop/" + std::to_string(hop)] = {redirect(307, "/hop/" + std::to_string(hop + 1))};
  }
  server.set_script(chain);

  const HttpResult thirty = http_exchange(post(server.url("/hop/1"), "{}"), test_settings());
  ASSERT_TRUE(thirty.response) << thirty.failure;
  EXPECT_EQ(thirty.response->body, "arrived");
  EXPECT_EQ(server.requests().size(), 31u);

  const HttpResult thirty_one = http_exchange(post(server.url("/hop/0"), "{}"), test_settings());
  expect_one_line_failure(thirty_one);
  EXPECT_EQ(server.requests().size(), 31u + 31u) << "the 31st redirect must not be followed";
}

TEST_F(HttpsClient, OnlyHttpAndHttpsUrlsAreFollowed) {
  const std::string port = std::to_string(server.port());
  for (const std::string& location :
       {"ftp://127.0.0.1:" + port + "/music.db", std::string("file:///etc/passwd"),
        "gopher://127.0.0.1:" + port + "/", std::string("mailto:someone@example.org")}) {
    SCOPED_TRACE(location);
    server.set_script({{"/start", {redirect(301, location)}}, {"*", {kArrived}}});
    const std::size_t before = server.requests().size();
    expect_one_line_failure(http_exchange(get(server.url("/start")), test_settings()));
    EXPECT_EQ(server.requests().size(), before + 1);
  }
  for (const std::string& url : {"ftp://127.0.0.1:" + port + "/", std::string("file:///etc/passwd"),
                                 std::string("127.0.0.1:" + port + "/"), std::string("")}) {
    SCOPED_TRACE("first URL " + url);
    expect_one_line_failure(http_exchange(get(url), test_settings()));
  }
}

TEST_F(HttpsClient, ContentCodingsAreUndone) {
  std::string body;
  for (int i = 0; i < 4096; ++i) body += static_cast<char>(i * 7 % 256);
  for (const Coding coding : {Coding::kGzip, Coding::kDeflate, Coding::kBrotli}) {
    SCOPED_TRACE(static_cast<int>(coding));
    server.set_script({{"/music.db", {{200, {}, body, coding}}}});
    const HttpResult result = http_exchange(get(server.url("/music.db")), test_settings());
    ASSERT_TRUE(result.response) << result.failure;
    EXPECT_EQ(result.response->body, body);
  }
}

TEST_F(HttpsClient, BrokenExchangesFailWithAOneLineReason) {
  HttpSettings quick = test_settings();
  quick.stall_timeout = std::chrono::seconds(1);
  struct Case {
    const char* name;
    ScriptedResponse scripted;
  };
  const Case cases[] = {
      {"never answers", {200, {}, "", Coding::kIdentity, Action::kHang}},
      {"closes before answering", {200, {}, "", Coding::kIdentity, Action::kClose}},
      {"closes inside the body",
       {200, {}, std::string(1000, 'b'), Coding::kIdentity, Action::kTruncate}},
      {"announces gzip, sends none", {200, {{"Content-Encoding", "gzip"}}, "plain text"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_script({{"/music.db", {c.scripted}}});
    expect_one_line_failure(http_exchange(get(server.url("/music.db")), quick));
  }
  SCOPED_TRACE("nothing listens");
  expect_one_line_failure(http_exchange(get("http://127.0.0.1:1/music.db"), quick));
}

ScriptedResponse generated(std::int64_t size, std::vector<Coding> codings,
                           std::string prefix = "") {
  ScriptedResponse response{200, {}, std::move(prefix)};
  response.generated = ScriptedResponse::Generated{size, std::move(codings)};
  return response;
}

constexpr std::int64_t kGibibyte = std::int64_t{1} << 30;

// Each answer is larger than the limit once decoded, however small it travels; the exchange
// fails while the body arrives, so the answer is never held whole.
TEST_F(HttpsClient, BodiesPastTheirLimitFailAfterDecoding) {
  struct Case {
    const char* name;
    ScriptedResponse scripted;
  };
  const Case cases[] = {
      {"plain, one byte over", {200, {}, std::string(kKeptBodyLimit + 1, 'x')}},
      {"gzip bomb", generated(kGibibyte, {Coding::kGzip})},
      {"deflate bomb", generated(kGibibyte, {Coding::kDeflate})},
      {"brotli bomb", generated(kGibibyte, {Coding::kBrotli})},
      {"double gzip bomb", generated(kGibibyte, {Coding::kGzip, Coding::kGzip})},
      {"endless chunked", generated(ScriptedResponse::kEndless, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.set_script({{"/verifykey", {c.scripted}}});
    const HttpResult result = http_exchange(post(server.url("/verifykey"), "{}"), test_settings());
    expect_one_line_failure(result);
    EXPECT_NE(result.failure.find("limit of 65536 bytes"), std::string::npos) << result.failure;
  }
  SCOPED_TRACE("exactly at the limit");
  server.set_script({{"/verifykey", {{200, {}, std::string(kKeptBodyLimit, 'x'), Coding::kGzip}}}});
  const HttpResult at_limit = http_exchange(post(server.url("/verifykey"), "{}"), test_settings());
  ASSERT_TRUE(at_limit.response) << at_limit.failure;
  EXPECT_EQ(at_limit.response->body.size(), kKeptBodyLimit);
}

TEST_F(HttpsClient, SinkTakesTheFinalBodyAsItArrivesAndMayFailTheExchange) {
  std::string body;
  for (int i = 0; i < 300000; ++i) body += static_cast<char>(i * 13 % 251);
  ScriptedResponse hop = redirect(302, "/final");
  hop.body = "the redirect's own page";
  server.set_script({{"/start", {hop}}, {"/final", {{200, {}, body, Coding::kGzip}}}});
  HttpRequest request = get(server.url("/start"));
  request.body_limit = std::numeric_limits<std::uint64_t>::max();  // the sink is the bound
  std::string taken;
  int pieces = 0;
  request.body_sink = [&](std::string_view piece) {
    taken.append(piece);
    ++pieces;
    return std::optional<std::string>();
  };
  const HttpResult result = http_exchange(request, test_settings());
  ASSERT_TRUE(result.response) << result.failure;
  EXPECT_EQ(taken, body) << "the redirect's body is dropped";
  EXPECT_GT(pieces, 1);
  EXPECT_TRUE(result.response->body.empty());

  struct Refusal {
    const char* name;
    BodySink sink;
    const char* reason;
  };
  const Refusal refusals[] = {
      {"refuses", [](std::string_view) { return std::optional<std::string>("no room"); },
       "no room"},
      {"throws", [](std::string_view) -> std::optional<std::string> { throw std::bad_alloc(); },
       "could not be taken"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    request.body_sink = refusal.sink;
    const HttpResult refused = http_exchange(request, test_settings());
    expect_one_line_failure(refused);
    EXPECT_NE(refused.failure.find(refusal.reason), std::string::npos) << refused.failure;
  }
}

TEST_F(HttpsClient, CodingsNotAskedForAndHugeHeadersFail) {
  HeaderList many_headers;
  for (int i = 0; i < 30; ++i)
    many_headers.emplace_back("X-Filler-" + std::to_string(i), std::string(10000, 'h'));
  const ScriptedResponse cases[] = {
      {200, {{"Content-Encoding", "zstd"}}, "not really zstd"},
      {200, {{"Content-Encoding", "gzip, compress"}}, "nor this"},
      {200, many_headers, "fine body"},
  };
  for (const ScriptedResponse& scripted : cases) {
    SCOPED_TRACE(scripted.headers.front().first);
    server.set_script({{"/page", {scripted}}});
    expect_one_line_failure(http_exchange(get(server.url("/page")), test_settings()));
  }
}

TEST_F(HttpsClient, TricklingAnswerFailsAtTheTotalTimeOut) {
  ScriptedResponse trickle{200, {}, std::string(1000, 't')};
  trickle.bytes_per_second = 4;  // fast enough for the stall limit, far too slow to finish
  server.set_script({{"/music.db", {trickle}}});
  HttpSettings settings = test_settings();
  settings.stall_timeout = std::chrono::seconds(60);
  settings.total_timeout = std::chrono::seconds(2);
  const auto started = std::chrono::steady_clock::now();
  const HttpResult result = http_exchange(get(server.url("/music.db")), settings);
  const auto took = std::chrono::steady_clock::now() - started;
  expect_one_line_failure(result);
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(HttpsClient, TotalTimeOutCoversEveryRedirect) {
  ScriptedResponse slow_hop = redirect(302, "/next");
  slow_hop.body = std::string(6, 's');
  slow_hop.bytes_per_second = 4;  // each hop takes 1.5 s
  server.set_script({{"*", {slow_hop}}});
  HttpSettings settings = test_settings();
  settings.total_timeout = std::chrono::seconds(2);
  expect_one_line_failure(http_exchange(get(server.url("/first")), settings));
  EXPECT_LE(server.requests().size(), 2u);
}

TEST_F(HttpsClient, PathsAreSentAsWritten) {
  server.set_script({{"*", {kArrived}}});
  for (const std::string target :
       {"/a/../verifykey", "/a/./b/../../musicstatus.html", "/x%2Fy/%7e/verifykey", "//two/"}) {
    SCOPED_TRACE(target);
    const HttpResult result = http_exchange(post(server.url(target), "{}"), test_settings());
    ASSERT_TRUE(result.response) << result.failure;
    EXPECT_EQ(server.requests().back().target, target);
  }
}

TEST(HttpsClientTls, TrustsExactlyTheGivenBundleAndChecksTheHostName) {
  TestHttpServer right_host(TestHttpServer::Transport::kTls);
  TestHttpServer wrong_host(TestHttpServer::Transport::kTlsWrongHost);
  TestHttpServer plain;
  for (TestHttpServer* server : {&right_host, &wrong_host, &plain}) {
    server->set_script({{"*", {kArrived}}});
  }
  struct Case {
    const char* name;
    const TestHttpServer& server;
    std::string bundle;
    bool succeeds;
  };
  const Case cases[] = {
      {"test CA, right host", right_host, test_certificates().ca, true},
      {"unknown CA", right_host, test_certificates().other_ca, false},
      {"machine bundle without the test CA", right_host, "/etc/ssl/certs/ca-certificates.crt",
       false},
      {"certificate for another host", wrong_host, test_certificates().ca, false},
      {"missing bundle", right_host, "/nonexistent/cacert.pem", false},
      {"no bundle path", right_host, "", false},
      {"plain HTTP with a missing bundle", plain, "/nonexistent/cacert.pem", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpSettings settings = {c.bundle, std::chrono::seconds(5), std::chrono::seconds(5)};
    const HttpResult result = http_exchange(get(c.server.url("/music.db")), settings);
    if (c.succeeds) {
      ASSERT_TRUE(result.response) << result.failure;
      EXPECT_EQ(result.response->body, "arrived");
      EXPECT_EQ(c.server.requests().back().raw, expected_head("GET", "/music.db", c.server.port()));
    } else {
      expect_one_line_failure(result);
    }
  }
}

// Names through Android's resolver daemon: the fake answers names that the C library here cannot
// resolve, so an exchange that arrives went to the daemon's addresses.
class HttpsClientOnAPhone : public ::testing::Test {
 protected:
  HttpSettings phone_settings() const {
    HttpSettings settings = test_settings();
    settings.resolver = daemon.phone_settings();
    return settings;
  }
  std::string url_at(const std::string& host, const std::string& target) const {
    return "http://" + host + ":" + std::to_string(server.port()) + target;
  }
  static std::vector<std::string> commands_for(const std::vector<std::string>& hosts) {
    std::vector<std::string> commands;
    commands.reserve(hosts.size());
    for (const std::string& host : hosts)
      commands.push_back("getaddrinfo " + host + " ^ 0 0 1 0 0");
    return commands;
  }

  TestHttpServer server;
  test::FakeResolverDaemon daemon{"{}"};
};

TEST_F(HttpsClientOnAPhone, AHostOnlyTheDaemonKnowsIsReachedAtItsAddresses) {
  server.set_script({{"*", {kArrived}}});
  // Nothing listens at the first addresses of the longer answers: libcurl goes on to the next.
  for (const char* answer :
       {R"(["127.0.0.1"])", R"(["127.0.0.2", "127.0.0.1"])", R"(["::1", "127.0.0.1"])"}) {
    SCOPED_TRACE(answer);
    daemon.set_script(std::string(R"({"only-the-fake.test": )") + answer + "}");
    const std::size_t before = daemon.commands().size();
    const HttpResult result =
        http_exchange(get(url_at("only-the-fake.test", "/music.db")), phone_settings());
    ASSERT_TRUE(result.response) << result.failure;
    EXPECT_EQ(result.response->body, "arrived");
    const RecordedRequest request = server.requests().back();
    EXPECT_EQ(
        request.headers.at(0),
        std::make_pair(std::string("Host"), "only-the-fake.test:" + std::to_string(server.port())));
    EXPECT_EQ(daemon.commands().size(), before + 1);
  }
  EXPECT_EQ(daemon.commands(),
            commands_for({"only-the-fake.test", "only-the-fake.test", "only-the-fake.test"}));
}

TEST_F(HttpsClientOnAPhone, EveryRedirectTargetIsLookedUpAgain) {
  daemon.set_script(R"({"first.test": ["127.0.0.1"], "second.test": ["127.0.0.1"]})");
  server.set_script({{"/start", {redirect(302, url_at("second.test", "/moved"))}},
                     {"/moved", {redirect(307, "/final")}},
                     {"/final", {kArrived}}});
  const HttpResult result = http_exchange(get(url_at("first.test", "/start")), phone_settings());
  ASSERT_TRUE(result.response) << result.failure;
  EXPECT_EQ(result.response->body, "arrived");
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(daemon.commands(), commands_for({"first.test", "second.test", "second.test"}));
}

TEST_F(HttpsClientOnAPhone, AFailedLookupFailsTheExchangeWithItsReason) {
  daemon.set_script(R"({"known.test": ["127.0.0.1"],
                        "confused.test": {"text": "500 Command not recognized"},
                        "silent.test": "silent"})");
  server.set_script(
      {{"/to-unknown", {redirect(302, url_at("unknown.test", "/"))}}, {"*", {kArrived}}});
  HttpSettings quick = phone_settings();
  quick.resolver.timeout = std::chrono::milliseconds(300);
  struct Case {
    std::string url;
    std::string failure;
    std::size_t requests;  // that reached the server
  };
  const Case cases[] = {
      {url_at("unknown.test", "/"),
       "Could not resolve host: unknown.test (the resolver daemon answered EAI_NONAME)", 0},
      {url_at("known.test", "/to-unknown"),
       "Could not resolve host: unknown.test (the resolver daemon answered EAI_NONAME)", 1},
      {url_at("confused.test", "/"),
       "Could not resolve host: confused.test (the resolver daemon answered: 500 Command not "
       "recognized)",
       0},
      {url_at("silent.test", "/"),
       "Could not resolve host: silent.test (the resolver daemon did not answer in time)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::size_t before = server.requests().size();
    const HttpResult result = http_exchange(get(c.url), quick);
    expect_one_line_failure(result);
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(server.requests().size(), before + c.requests);
  }
}

// Regression: a daemon socket that refused the connection sent the lookup to the C library,
// whose failure did not name the daemon; the exchange must fail with the daemon's reason.
TEST_F(HttpsClientOnAPhone, ARefusingDaemonFailsTheExchangeWithItsReason) {
  daemon.set_script(R"({"known.test": ["127.0.0.1"]})");
  server.set_script({{"*", {kArrived}}});
  HttpSettings refusing = phone_settings();
  refusing.resolver.daemon_socket = daemon.directory() + "/stale";
  test::make_stale_socket(refusing.resolver.daemon_socket);
  // "localhost" is a name the C library resolves: it must not be asked either.
  for (const char* host : {"known.test", "localhost"}) {
    SCOPED_TRACE(host);
    const HttpResult result = http_exchange(get(url_at(host, "/")), refusing);
    expect_one_line_failure(result);
    EXPECT_EQ(result.failure, std::string("Could not resolve host: ") + host +
                                  " (the resolver daemon refused the connection)");
  }
  EXPECT_TRUE(server.requests().empty());
}

// Regression: the lookup ran before the exchange's time was counted, so an exchange could last
// its total time-out and each hop's lookup on top of it.
TEST_F(HttpsClientOnAPhone, EachHopsLookupCountsAgainstTheTotalTimeOut) {
  daemon.set_script(R"({"known.test": ["127.0.0.1"], "silent.test": "silent",
                        "slow.test": {"addresses": ["127.0.0.1"], "delay": 3}})");
  ScriptedResponse trickle{200, {}, std::string(1000, 't')};
  trickle.bytes_per_second = 4;  // fast enough for the stall limit, far too slow to finish
  server.set_script(
      {{"/to-silent", {redirect(302, url_at("silent.test", "/"))}}, {"/trickle", {trickle}}});
  HttpSettings settings = phone_settings();
  settings.resolver.timeout = std::chrono::seconds(30);
  settings.stall_timeout = std::chrono::seconds(60);
  struct Case {
    std::string url;
    std::chrono::seconds total;
    std::string failure;  // empty: the transfer's time-out, in libcurl's words
  };
  const std::string silent =
      "Could not resolve host: silent.test (the resolver daemon did not answer in time)";
  const Case cases[] = {
      {url_at("silent.test", "/"), std::chrono::seconds(1), silent},
      {url_at("known.test", "/to-silent"), std::chrono::seconds(1), silent},
      // 3 s of lookup leave the transfer 1 s, not the whole 4 s.
      {url_at("slow.test", "/trickle"), std::chrono::seconds(4), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    settings.total_timeout = c.total;
    const auto started = std::chrono::steady_clock::now();
    const HttpResult result = http_exchange(get(c.url), settings);
    const auto took = std::chrono::steady_clock::now() - started;
    expect_one_line_failure(result);
    if (!c.failure.empty()) {
      EXPECT_EQ(result.failure, c.failure);
    }
    EXPECT_LT(took, c.total + std::chrono::milliseconds(1500)) << result.failure;
  }
}

TEST_F(HttpsClientOnAPhone, AddressLiteralsAreNotLookedUp) {
  server.set_script({{"*", {kArrived}}});
  const HttpResult ipv4 = http_exchange(get(server.url("/music.db")), phone_settings());
  ASSERT_TRUE(ipv4.response) << ipv4.failure;
  expect_one_line_failure(http_exchange(get("http://[::1]:1/music.db"), phone_settings()));
  EXPECT_EQ(daemon.commands(), std::vector<std::string>());
}

TEST_F(HttpsClientOnAPhone, TheCLibraryResolvesWhereResolvConfExists) {
  HttpSettings linux_settings = phone_settings();
  linux_settings.resolver.resolv_conf = "/etc/resolv.conf";
  ASSERT_TRUE(std::filesystem::exists(linux_settings.resolver.resolv_conf));
  daemon.set_script(R"({"only-the-fake.test": ["127.0.0.1"]})");
  const HttpResult result =
      http_exchange(get(url_at("only-the-fake.test", "/music.db")), linux_settings);
  expect_one_line_failure(result);
  EXPECT_EQ(result.failure, "Could not resolve host: only-the-fake.test");
  EXPECT_EQ(daemon.commands(), std::vector<std::string>());
}

// One answer at a loopback address of its own and a port the system picks, where the scripted
// server listens on 127.0.0.1 only. The request it received is its future.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(const char* address) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address, &ipv4->sin_addr) == 1) {
      ipv4->sin_family = AF_INET;
      length = sizeof *ipv4;
    } else if (::inet_pton(AF_INET6, address, &ipv6->sin6_addr) == 1) {
      ipv6->sin6_family = AF_INET6;
      length = sizeof *ipv6;
    }
    auto* generic = reinterpret_cast<sockaddr*>(&storage);
    listener_.reset(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (length == 0 || !listener_.valid() || ::bind(listener_.get(), generic, length) != 0 ||
        ::listen(listener_.get(), 1) != 0 ||
        ::getsockname(listener_.get(), generic, &length) != 0) {
      listener_.reset();
      return;
    }
    port_ = ntohs(storage.ss_family == AF_INET ? ipv4->sin_port : ipv6->sin6_port);
    request_ = received_.get_future();
    thread_ = std::thread([this] { answer_one(); });
  }
  ~OneAnswerServer() {
    if (!thread_.joinable()) return;
    ::shutdown(listener_.get(), SHUT_RDWR);  // ends a wait in accept
    thread_.join();
  }
  OneAnswerServer(const OneAnswerServer&) = delete;
  OneAnswerServer& operator=(const OneAnswerServer&) = delete;

  bool listening() const { return port_ != 0; }
  int port() const { return port_; }
  std::future<std::string>& request() { return request_; }

 private:
  void answer_one() {
    const UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string request;
    char chunk[4096];
    while (connection.valid() && request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::read(connection.get(), chunk, sizeof chunk);
      if (got <= 0) break;
      request.append(chunk, static_cast<std::size_t>(got));
    }
    received_.set_value(request);
    constexpr std::string_view kAnswer =
        "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nhere";
    if (connection.valid()) ::send(connection.get(), kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
  }

  UniqueFd listener_;
  int port_ = 0;
  std::promise<std::string> received_;
  std::future<std::string> request_;
  std::thread thread_;
};

// "localhost" is also a name that libcurl and the C library resolve themselves, to 127.0.0.1,
// where nothing listens at the port of the daemon's address.
TEST_F(HttpsClientOnAPhone, TheConnectionGoesToTheDaemonsAddress) {
  struct Case {
    const char* host;
    const char* address;
  };
  for (const Case c : {Case{"localhost", "127.0.0.2"}, Case{"v6-only.test", "::1"}}) {
    SCOPED_TRACE(c.address);
    OneAnswerServer responder(c.address);
    if (!responder.listening()) GTEST_SKIP() << "this sandbox's loopback has no " << c.address;
    daemon.set_script(std::string("{\"") + c.host + "\": [\"" + c.address + "\"]}");
    const std::string authority = std::string(c.host) + ":" + std::to_string(responder.port());
    const HttpResult result =
        http_exchange(get("http://" + authority + "/music.db"), phone_settings());
    ASSERT_TRUE(result.response) << result.failure;
    EXPECT_EQ(result.response->body, "here");
    EXPECT_NE(responder.request().get().find("\r\nHost: " + authority + "\r\n"), std::string::npos);
    EXPECT_EQ(daemon.commands().back(), commands_for({c.host}).front());
  }
}

TEST(HttpsClientTls, HostNamesMatchSubjectAlternativeNamesOnly) {
  TestHttpServer alternative_name(TestHttpServer::Transport::kTls);
  TestHttpServer common_name_only(TestHttpServer::Transport::kTlsCommonNameOnly);
  for (TestHttpServer* server : {&alternative_name, &common_name_only}) {
    server->set_script({{"*", {kArrived}}});
  }
  const auto localhost_url = [](const TestHttpServer& server) {
    return "https://localhost:" + std::to_string(server.port()) + "/music.db";
  };
  const HttpResult named = http_exchange(get(localhost_url(alternative_name)), test_settings());
  ASSERT_TRUE(named.response) << named.failure;
  expect_one_line_failure(http_exchange(get(localhost_url(common_name_only)), test_settings()));
  EXPECT_TRUE(common_name_only.requests().empty());
}

TEST(HttpsClientTls, RedirectFromHttpsToHttpFailsWithNothingSentInClear) {
  TestHttpServer secure(TestHttpServer::Transport::kTls);
  TestHttpServer plain;
  plain.set_script({{"*", {kArrived}}});
  for (const int status : {301, 307, 308}) {
    SCOPED_TRACE(status);
    secure.set_script(
        {{"/verifykey", {redirect(status, plain.url("/verifykey"))}}, {"/elsewhere", {kArrived}}});
    const HttpResult result =
        http_exchange(post(secure.url("/verifykey"), R"({"key": "secret"})"), test_settings());
    expect_one_line_failure(result);
    EXPECT_NE(result.failure.find("https down to plain http"), std::string::npos) << result.failure;
  }
  EXPECT_TRUE(plain.requests().empty());
  // Up, and across https, is followed.
  secure.set_script({{"/verifykey", {redirect(307, "/elsewhere")}}, {"/elsewhere", {kArrived}}});
  ASSERT_TRUE(http_exchange(post(secure.url("/verifykey"), "{}"), test_settings()).response);
  plain.set_script({{"/up", {redirect(307, secure.url("/elsewhere"))}}});
  ASSERT_TRUE(http_exchange(post(plain.url("/up"), "{}"), test_settings()).response);
}

// The trusted roots travel with the service: the build puts them where the service looks.
TEST(CaBundle, BuildPlacesItBesideTheService) {
  const std::filesystem::path bundle =
      std::filesystem::path(MARLUNE_BINARY).parent_path() / "cacert.pem";
  EXPECT_NE(test::read_file(bundle.string()).find("-----BEGIN CERTIFICATE-----"), std::string::npos)
      << bundle;
}

}  // namespace
}  // namespace marlune
