#include "status/status_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base/limits.hpp"
#include "support/console_capture.hpp"
#include "support/http_test_server.hpp"
#include "support/sandbox_fs.hpp"
#include "support/service_run.hpp"

namespace marlune {
namespace {

using test::ScriptedResponse;

constexpr const char* kKeyPath = "/sdcard/marlune/key.txt";
const std::string kAsciiCode(64, 'c');
constexpr std::int64_t kReportTime = 1'734'567'890;  // whole Unix seconds

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

ScriptedResponse answer(std::string body, test::HeaderList headers = {}, int status = 200) {
  ScriptedResponse response;
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

ScriptedResponse redirect(int status, std::string location) {
  return answer("", {{"Location", std::move(location)}}, status);
}

// An answer that never arrives whole: the body is there for kTruncate to cut.
ScriptedResponse failing(ScriptedResponse::Action action) {
  ScriptedResponse response = answer(kAsciiCode);
  response.action = action;
  return response;
}

struct Verification {
  std::optional<std::string> code;
  std::string printed;
};

std::string header(const test::RecordedRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (key == name) return value;
  }
  return "(absent)";
}

void expect_json_post(const test::RecordedRequest& request, std::string_view target,
                      const std::string& body) {
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, target);
  EXPECT_EQ(request.body, body);
  EXPECT_EQ(header(request, "Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(header(request, "Content-Type"), "application/json");
}

// A phone with a working directory and a key, and MSSERVER naming a local test server.
class StatusClient : public ::testing::Test {
 protected:
  void SetUp() override { arrange_phone(); }
  void TearDown() override { ::unsetenv("MSSERVER"); }

  void arrange_phone() {
    test::reset_android_roots();
    test::make_directories("/sdcard/marlune");
    test::write_file(kKeyPath, "key");
    point_at(server_);
  }

  static void point_at(const test::TestHttpServer& server) {
    ::setenv("MSSERVER", server.base_url().c_str(), 1);
  }

  Verification verify(const HttpSettings& settings = {}) {
    console_.printed();
    std::optional<std::string> code = get_verification_code(settings);
    return {std::move(code), console_.printed()};
  }

  // Posts a report with a fixed code, flag and time; nothing may be printed.
  bool report(const std::string& music, const VideoId& videoid, const HttpSettings& settings = {}) {
    console_.printed();
    const bool sent = send_status({.music = music,
                                   .time = kReportTime,
                                   .videoid = videoid,
                                   .verificationcode = kAsciiCode,
                                   .resetstatus = "true"},
                                  settings);
    EXPECT_EQ(console_.printed(), "");
    return sent;
  }

  // The requests that `exchange` made to server_.
  template <typename Exchange>
  std::vector<test::RecordedRequest> requests_during(Exchange&& exchange) {
    const std::size_t before = server_.requests().size();
    exchange();
    std::vector<test::RecordedRequest> all = server_.requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  test::TestHttpServer server_;
  test::ConsoleCapture console_;  // what the client prints, read by verify, report and tests
};

// Every control character but CR (which a key file turns into LF), then DEL.
std::string controls_and_del() {
  std::string text;
  for (char c = 0; c < 0x20; ++c) {
    if (c != '\r') text.push_back(c);
  }
  return text + "\x7f";
}
constexpr const char* kControlsAndDelJson =
    R"(\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\u000e\u000f)"
    R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d)"
    R"(\u001e\u001f\u007f)";

TEST_F(StatusClient, PostsTheKeyFileAsItsJsonBody) {
  server_.set_script({{"/verifykey", {answer("0")}}});
  const struct {
    std::string file;
    std::string body;
  } cases[] = {
      {"", R"({"key": ""})"},  // still posted
      {"key\n", R"({"key": "key\n"})"},
      {"one\r\ntwo\r\n", R"({"key": "one\ntwo\n"})"},
      {"say \"hi\"", R"({"key": "say \"hi\""})"},
      {"back\\slash/slash", R"({"key": "back\\slash/slash"})"},
      {controls_and_del(), R"({"key": ")" + std::string(kControlsAndDelJson) + R"("})"},
      {"\xEF\xBB\xBF"
       "cl\xC3\xA9",
       R"({"key": "\ufeffcl\u00e9"})"},
      {"\xF0\x9F\x8E\xB5", R"({"key": "\ud83c\udfb5"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.file));
    test::write_file(kKeyPath, c.file);
    const auto requests =
        requests_during([this] { EXPECT_EQ(verify().printed, "Verification failed\n"); });
    ASSERT_EQ(requests.size(), 1u);
    expect_json_post(requests[0], "/verifykey", c.body);
  }
}

TEST_F(StatusClient, PostsTheReportAsItsJsonBody) {
  server_.set_script({{"/musicstatus.html", {answer("ok")}}});
  const struct {
    std::string music;
    VideoId videoid;
    std::string music_json;
    std::string videoid_json;
  } cases[] = {
      {"Song", "dQw4w9WgXcQ", R"("Song")", R"("dQw4w9WgXcQ")"},
      {"say \"hi\" \\ / ", "a/b", R"("say \"hi\" \\ / ")", R"("a/b")"},
      {controls_and_del() + "\r", "", "\"" + std::string(kControlsAndDelJson) + R"(\r")", R"("")"},
      {"Caf\xC3\xA9 \xF0\x9F\x8E\xB5", "\xC3\xA9", R"("Caf\u00e9 \ud83c\udfb5")", R"("\u00e9")"},
      {"Null id", std::monostate{}, R"("Null id")", "null"},
      {"Integer id", std::int64_t{-42}, R"("Integer id")", "-42"},
      {"Real id", 2.5, R"("Real id")", "2.5"},
  };
  // The body the server must get for a case; the time is the one the caller passed.
  const auto expected_body = [](const auto& c) {
    return R"({"music": )" + c.music_json + R"(, "time": ")" + std::to_string(kReportTime) +
           R"(", "videoid": )" + c.videoid_json + R"(, "verificationcode": ")" + kAsciiCode +
           R"(", "resetstatus": "true"})";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.music));
    const auto requests = requests_during([&] { EXPECT_TRUE(report(c.music, c.videoid)); });
    ASSERT_EQ(requests.size(), 1u);
    expect_json_post(requests[0], "/musicstatus.html", expected_body(c));
  }
}

TEST_F(StatusClient, AReportThatCannotBeWrittenIsNotSent) {
  const struct {
    std::string music;
    VideoId videoid;
  } cases[] = {
      {"caf\xE9", "id"},  // Latin-1, not UTF-8
      {"Song", "\xFF"},
      {"Song", std::numeric_limits<double>::infinity()},
      {"Song", std::numeric_limits<double>::quiet_NaN()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.music) + " " +
                 ::testing::PrintToString(c.videoid.index()));
    EXPECT_FALSE(report(c.music, c.videoid));
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(StatusClient, JudgesTheDecodedAnswerText) {
  const std::string two_byte_code = repeated("\xC3\xA9", 64);
  ScriptedResponse gzipped = answer(kAsciiCode);
  gzipped.coding = ScriptedResponse::Coding::kGzip;
  const struct {
    ScriptedResponse response;
    std::string printed;
    std::optional<std::string> code;
  } cases[] = {
      {answer("0"), "Verification failed\n", std::nullopt},
      {answer("0", {}, 500), "Verification failed\n", std::nullopt},
      {answer("0\n"), "Unexpected response\n", std::nullopt},
      {answer("\"0\""), "Unexpected response\n", std::nullopt},  // never parsed as JSON
      {answer(""), "Unexpected response\n", std::nullopt},
      {answer(kAsciiCode), "Verification success\n", kAsciiCode},
      {answer(kAsciiCode, {{"Content-Type", "text/html"}}), "Verification success\n", kAsciiCode},
      {answer(kAsciiCode, {}, 404), "Verification success\n", kAsciiCode},
      {gzipped, "Verification success\n", kAsciiCode},
      {answer(kAsciiCode + "\n"), "Unexpected response\n", std::nullopt},
      {answer(kAsciiCode.substr(1)), "Unexpected response\n", std::nullopt},
      {answer(two_byte_code, {{"Content-Type", "text/plain; charset=utf-8"}}),
       "Verification success\n", two_byte_code},
      {answer(two_byte_code, {{"Content-Type", "text/plain"}}), "Unexpected response\n",
       std::nullopt},  // ISO-8859-1: 128 characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.response.body) + " status " +
                 std::to_string(c.response.status));
    server_.set_script({{"/verifykey", {c.response}}});
    const Verification result = verify();
    EXPECT_EQ(result.printed, c.printed);
    EXPECT_EQ(result.code, c.code);
  }
}

TEST_F(StatusClient, TheKeyFailsBeforeTheServerIsAsked) {
  const struct {
    const char* name;
    void (*arrange)();
    std::string printed;
  } cases[] = {
      {"bytes that are not UTF-8", [] { test::write_file(kKeyPath, "caf\xE9"); },
       "Key not exist\n"},
      {"no key file", [] { std::remove(kKeyPath); }, "Key not exist\n"},
      {"no key file and no MSSERVER",
       [] {
         std::remove(kKeyPath);
         ::unsetenv("MSSERVER");
       },
       "Key not exist\n"},
      {"no working directory", [] { test::reset_android_roots(); },
       "Path not found.\nPath not found and could not be created.\nKey not exist\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    arrange_phone();
    c.arrange();
    const Verification result = verify();
    EXPECT_EQ(result.printed, c.printed);
    EXPECT_EQ(result.code, std::nullopt);
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(StatusClient, TakesOnlyAnAbsoluteHttpUrlFromMsserver) {
  server_.set_script({{"*", {answer(kAsciiCode)}}});
  const std::string host = server_.base_url().substr(std::string("http://").size());
  const struct {
    std::optional<std::string> msserver;  // none: unset
    std::optional<std::string> prefix;    // of each request target; none: refused, no traffic
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {host, std::nullopt},  // libcurl alone would take it as http
      {"ftp://" + host, std::nullopt},
      {"http:" + host, std::nullopt},
      {"http:///" + host, std::nullopt},
      {"//" + host, std::nullopt},
      {"http://" + host, ""},
      {"HTTP://" + host, ""},
      {"http://" + host + "/status/api", "/status/api"},
      {"http://" + host + "/", "/"},  // the endpoint is appended as plain text: "//verifykey"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.msserver));
    if (c.msserver) {
      ::setenv("MSSERVER", c.msserver->c_str(), 1);
    } else {
      ::unsetenv("MSSERVER");
    }
    const auto requests = requests_during([&] {
      EXPECT_EQ(verify().printed,
                c.prefix ? "Verification success\n" : "Can't reach the server.\n");
      EXPECT_EQ(report("Song", "id"), c.prefix.has_value());
    });
    if (!c.prefix) {
      EXPECT_TRUE(requests.empty());
      continue;
    }
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, *c.prefix + "/verifykey");
    EXPECT_EQ(requests[1].target, *c.prefix + "/musicstatus.html");
  }
}

TEST_F(StatusClient, FollowsRedirectsOfBothEndpoints) {
  const struct {
    std::string endpoint;
    int status;
    std::string method;  // of the request that follows the redirect
  } cases[] = {
      {"/verifykey", 302, "GET"},
      {"/verifykey", 307, "POST"},
      {"/musicstatus.html", 303, "GET"},
      {"/musicstatus.html", 307, "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint + " " + std::to_string(c.status));
    server_.set_script(
        {{c.endpoint, {redirect(c.status, "/moved")}}, {"/moved", {answer(kAsciiCode)}}});
    const auto requests = requests_during([&] {
      if (c.endpoint == "/verifykey") {
        EXPECT_EQ(verify().code, kAsciiCode);  // the last answer is judged
      } else {
        EXPECT_TRUE(report("Song", "id"));
      }
    });
    ASSERT_EQ(requests.size(), 2u);
    const test::RecordedRequest& follow_up = requests[1];
    EXPECT_EQ(follow_up.method, c.method);
    EXPECT_EQ(follow_up.target, "/moved");
    if (c.method == "POST") {
      expect_json_post(follow_up, "/moved", requests[0].body);
    } else {
      EXPECT_EQ(follow_up.body, "");
      EXPECT_EQ(header(follow_up, "Content-Length"), "(absent)");
      EXPECT_EQ(header(follow_up, "Content-Type"), "(absent)");
    }
  }
}

TEST_F(StatusClient, AnyFinalAnswerIsAReportedStatusButNoAnswerIsAFailure) {
  const struct {
    ScriptedResponse response;
    std::string verification_printed;
    bool reported;
  } cases[] = {
      {answer("<h1>Internal Server Error</h1>", {}, 500), "Unexpected response\n", true},
      {answer("", {}, 404), "Unexpected response\n", true},
      {failing(ScriptedResponse::Action::kClose), "Can't reach the server.\n", false},
      {failing(ScriptedResponse::Action::kTruncate), "Can't reach the server.\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.response.action)) + " status " +
                 std::to_string(c.response.status));
    server_.set_script({{"*", {c.response}}});
    EXPECT_EQ(verify().printed, c.verification_printed);
    EXPECT_EQ(report("Song", "id"), c.reported);
  }
}

TEST_F(StatusClient, TalksTlsOnlyToAVerifiedServer) {
  HttpSettings settings;
  settings.ca_bundle = test::test_certificates().ca;
  const struct {
    test::TestHttpServer::Transport transport;
    std::string printed;
    bool reported;
  } cases[] = {
      {test::TestHttpServer::Transport::kTls, "Verification success\n", true},
      {test::TestHttpServer::Transport::kTlsWrongHost, "Can't reach the server.\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.transport));
    test::TestHttpServer server(c.transport);
    server.set_script({{"*", {answer(kAsciiCode)}}});
    point_at(server);
    EXPECT_EQ(verify(settings).printed, c.printed);
    EXPECT_EQ(report("Song", "id", settings), c.reported);
    if (c.reported) {
      const std::vector<test::RecordedRequest> requests = server.requests();
      ASSERT_EQ(requests.size(), 2u);
      expect_json_post(requests[0], "/verifykey", R"({"key": "key"})");
      EXPECT_EQ(requests[1].target, "/musicstatus.html");
    }
  }
}

TEST_F(StatusClient, TheServiceSettingsServePlainHttp) {
  server_.set_script({{"*", {answer(kAsciiCode)}}});
  EXPECT_EQ(get_verification_code(default_http_settings()), kAsciiCode);
  EXPECT_TRUE(send_status({.music = "Song",
                           .time = kReportTime,
                           .videoid = "id",
                           .verificationcode = kAsciiCode,
                           .resetstatus = "false"},
                          default_http_settings()));
  EXPECT_EQ(console_.printed(), "Verification success\n");
}

TEST_F(StatusClient, AnswersAreBoundedAndEachFailureExplainedWithoutSecrets) {
  const std::string key = "secret-key-5T7W";
  test::write_file(kKeyPath, key);
  ScriptedResponse bomb = answer("");
  bomb.generated =
      ScriptedResponse::Generated{std::int64_t{1} << 30, {ScriptedResponse::Coding::kGzip}};
  ScriptedResponse huge = answer("");
  huge.generated = ScriptedResponse::Generated{std::int64_t{64} << 20, {}, false};
  server_.set_script(
      {{"/verifykey", {bomb, answer(kAsciiCode + "\n")}}, {"/musicstatus.html", {huge}}});

  EXPECT_EQ(verify().printed, "Can't reach the server.\n");
  EXPECT_EQ(verify().printed, "Unexpected response\n");
  EXPECT_FALSE(report("Song", "id")) << "an answer to a report past its bound fails it";
  ::setenv("MSSERVER", "http://user:pa55word@127.0.0.1:1", 1);
  EXPECT_EQ(verify().printed, "Can't reach the server.\n");
  EXPECT_FALSE(report("Song", "id"));
  ::unsetenv("MSSERVER");
  EXPECT_FALSE(report("Song", "id"));
  const std::string explained = console_.explained();

  const std::vector<std::string> lines = test::split_lines(explained);
  ASSERT_EQ(lines.size(), 6u) << explained;
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("marlune: ", 0), 0u) << line;
  EXPECT_NE(lines[0].find("limit of 65536 bytes"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("65 characters"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("limit of 1048576 bytes"), std::string::npos) << lines[2];
  for (const std::string& secret : {key, kAsciiCode, std::string("pa55word")}) {
    EXPECT_EQ(explained.find(secret), std::string::npos) << secret << " in " << explained;
  }
}

ScriptedResponse generated(std::int64_t size, std::vector<ScriptedResponse::Coding> codings) {
  ScriptedResponse response = answer("");
  response.generated = ScriptedResponse::Generated{size, std::move(codings)};
  return response;
}

// Regression: the answer to a report was taken whatever its length, so an endless one held the
// loop until the exchange's total time-out.
TEST_F(StatusClient, TheAnswerToAReportIsTakenUpToItsBoundAndNoFurther) {
  const auto limit = static_cast<std::size_t>(kReportAnswerLimit);
  const struct {
    const char* name;
    ScriptedResponse response;
    bool reported;
  } cases[] = {
      {"an error page at the bound", answer(std::string(limit, 'x'), {}, 500), true},
      {"one byte past it", answer(std::string(limit + 1, 'x')), false},
      {"a gzip bomb", generated(std::int64_t{1} << 30, {ScriptedResponse::Coding::kGzip}), false},
      {"an endless answer", generated(ScriptedResponse::kEndless, {}), false},
  };
  HttpSettings settings;
  settings.total_timeout = std::chrono::seconds(30);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_script({{"/musicstatus.html", {c.response}}});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(report("Song", "id", settings), c.reported);
    const std::string explained = console_.explained();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15))
        << "held until the total time-out";
    EXPECT_EQ(explained.find("limit of 1048576 bytes") != std::string::npos, !c.reported)
        << explained;
  }
}

TEST_F(StatusClient, MsserverPathIsSentAsWritten) {
  server_.set_script({{"*", {answer(kAsciiCode)}}});
  ::setenv("MSSERVER", (server_.base_url() + "/api/./v1/..").c_str(), 1);
  const std::vector<test::RecordedRequest> requests = requests_during([this] {
    verify();
    report("Song", "id");
  });
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/./v1/../verifykey");
  EXPECT_EQ(requests[1].target, "/api/./v1/../musicstatus.html");
}

}  // namespace
}  // namespace marlune
