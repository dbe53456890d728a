// The routes in process, over a fake store: the dashboard's filters, the refusals of a wrong
// method, a path or a user, HEAD as GET, a store failure on every route that meets one, the
// readiness reasons, and which answers the network thread may make without the store.
#include "server/routes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/wire.hpp"
#include "server/secrets.hpp"
#include "support/phone_bodies.hpp"

namespace marlune::server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fake clock always gives this time, which is also the HTTP date that publish_catalogue()
// writes out.
constexpr UnixSeconds kNow = 1'700'000'000;
// What each failing store call reports. It may show up in the log and at /readyz, while the other
// routes answer 503 without it.
constexpr const char* kFailure = "the disk is gone";

// The one user the fake store knows. The last play must be set, since recent_plays dereferences
// it.
const NowPlaying kAda{"ada", Play{"ada", "Clair de Lune, Debussy", "v1", "t", kNow - 60, 1}};

HttpRequest request(std::string method, std::string target, std::string body = {}) {
  HttpRequest made;
  made.method = std::move(method);
  made.target = std::move(target);
  made.body = std::move(body);
  made.client_address = "192.0.2.1";
  return made;
}

// A reply without a body and one with an empty body both read as "".
std::string text_of(const HttpReply& reply) { return reply.body ? *reply.body : std::string(); }

// Compares names exactly, upper and lower case included. A missing header gives an empty optional,
// which equals no expected text, so a check against it fails.
std::optional<std::string> header(const HttpReply& reply, const std::string& name) {
  for (const auto& [key, value] : reply.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// A store of one active user, "ada", whose last play was a minute ago; every call is noted, and
// a call named in `failing_` fails.
class Routes : public ::testing::Test {
 protected:
  // The functions capture the fixture itself, so a test can change failing_ at any time and the
  // next call sees it.
  Routes() {
    state_.clock = [] { return kNow; };
    state_.log = [this](const std::string& line) { log_.push_back(line); };
    Store& store = state_.store;
    // Takes any key for ada's, so the tests need no key that really matches.
    store.active_user = [this](const SecretHash&) {
      return result("active_user", std::optional<ActiveUser>(ActiveUser{1, "ada"}));
    };
    store.issue_code = [this](const IssuedCode&) { return called("issue_code"); };
    store.accept_report = [this](const ReportToStore&) {
      return result("accept_report", ReportOutcome::kAccepted);
    };
    store.now_playing = [this](const std::optional<std::string>& user) {
      std::vector<NowPlaying> users;
      // Without a name every user is listed; an unknown name gives an empty list and no failure,
      // which the routes turn into "no such user".
      if (!user || *user == kAda.user) users.push_back(kAda);
      return result("now_playing", users);
    };
    store.recent_plays = [this](const PlayFilter& filter) {
      // Noted before the outcome is decided, so the filter of a failing call is recorded as well.
      filters_.push_back(filter);
      return result("recent_plays", std::vector<Play>{*kAda.last});
    };
    store.most_played = [this](const PlayFilter& filter) {
      filters_.push_back(filter);
      return result("most_played", std::vector<SongPlays>{{"Clair de Lune, Debussy", "v1", 3}});
    };
    store.check_writable = [this] { return called("check_writable"); };
  }

  // Notes the call first and only then decides whether it fails, so calls_ also holds the failed
  // ones. An empty optional means success.
  StoreFailure called(const std::string& name) {
    calls_.push_back(name);
    return failing_.contains(name) ? StoreFailure(kFailure) : std::nullopt;
  }

  template <typename T>
  StoreResult<T> result(const std::string& name, T value) {
    // On failure the value is left at its default, so a route that used it without looking at the
    // failure would show nothing of ada.
    if (StoreFailure failure = called(name)) return {{}, failure};
    return {std::move(value), std::nullopt};
  }

  void publish_catalogue() {
    state_.catalogue.current = std::make_shared<const PublishedCatalogue>(
        PublishedCatalogue{{1, kNow},
                           std::make_shared<const std::string>("SQLite format 3"),
                           "\"1-abc\"",
                           "Tue, 14 Nov 2023 22:13:20 GMT"});
  }

  ServerState state_;
  // Holds the names the constructor passes to called() and result(); a name spelled differently
  // would make nothing fail.
  std::set<std::string> failing_;
  std::vector<std::string> calls_;
  std::vector<PlayFilter> filters_;
  std::vector<std::string> log_;
};

TEST_F(Routes, DashboardFiltersReachTheStoreAndBadOnesAre400) {
  // The limit runs from 1 to 500, with 50 as the default for the history and 10 for the top list.
  // It must be digits alone: a sign, a space, a trailing letter, no digits at all, or a number too
  // large for 64 bits is refused, not cut down to the range. An unknown parameter such as colour
  // is ignored.
  const struct {
    const char* target;
    std::optional<PlayFilter> filter;  // none: refused, and the store is not asked
  } cases[] = {
      {"/api/history", PlayFilter{std::nullopt, 50}},
      {"/api/top", PlayFilter{std::nullopt, 10}},
      {"/api/history?user=ada&limit=1", PlayFilter{"ada", 1}},
      {"/api/top?limit=500&user=Ada_1.x-y", PlayFilter{"Ada_1.x-y", 500}},
      {"/api/top?colour=blue", PlayFilter{std::nullopt, 10}},
      {"/api/history?limit=0", std::nullopt},
      {"/api/history?limit=501", std::nullopt},
      {"/api/top?limit=-1", std::nullopt},
      {"/api/top?limit=+5", std::nullopt},
      {"/api/top?limit=5x", std::nullopt},
      {"/api/top?limit= 5", std::nullopt},
      {"/api/top?limit=", std::nullopt},
      {"/api/top?limit", std::nullopt},
      {"/api/top?limit=99999999999999999999", std::nullopt},
      {"/api/history?user=", std::nullopt},
      {"/api/history?user=a%20b", std::nullopt},
      {"/api/history?user=<b>", std::nullopt},
      {"/api/history?limit=5&user=ada/..", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The fixture lives through all the cases, so what the previous one left must go before the
    // number of calls is checked.
    filters_.clear();
    const HttpReply reply = answer(state_, request("GET", c.target));
    if (!c.filter) {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(text_of(reply), "bad user or limit");
      EXPECT_THAT(filters_, IsEmpty());
      continue;
    }
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
    // Stops before the element is read if the store was never asked.
    ASSERT_EQ(filters_.size(), 1U);
    EXPECT_EQ(filters_[0].user, c.filter->user);
    EXPECT_EQ(filters_[0].limit, c.filter->limit);
  }
}

TEST_F(Routes, AWrongMethodIs405AndSaysWhichAreAllowed) {
  // HEAD goes along with GET wherever GET is allowed, and is refused with it on the two paths that
  // take POST alone.
  const struct {
    const char* method;
    const char* target;
    const char* allow;
  } cases[] = {
      {"POST", "/api/now", "GET, HEAD"},
      {"DELETE", "/api/users/ada", "GET, HEAD"},
      {"PUT", "/healthz", "GET, HEAD"},
      {"POST", "/readyz", "GET, HEAD"},
      {"POST", "/metrics", "GET, HEAD"},
      {"POST", wire::kCataloguePath, "GET, HEAD"},
      {"POST", "/", "GET, HEAD"},
      {"POST", "/page.css", "GET, HEAD"},
      {"OPTIONS", "/badge/ada.svg", "GET, HEAD"},
      {"GET", wire::kVerifyKeyPath, "POST"},
      {"HEAD", wire::kVerifyKeyPath, "POST"},
      {"PUT", wire::kReportPath, "POST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const HttpReply reply = answer(state_, request(c.method, c.target));
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(header(reply, "Allow"), c.allow);
  }
  // Checked once after all the cases: a wrong method is refused before any store function is
  // called, even on the paths that need the store.
  EXPECT_THAT(calls_, IsEmpty());
}

TEST_F(Routes, HeadIsAnsweredAsItsGet) {
  // Without this the catalogue's path would answer 404 both times, and its headers would go
  // uncompared.
  publish_catalogue();
  for (const char* target :
       {"/healthz", "/readyz", "/metrics", "/api/now", "/api/top?limit=2", "/api/users/ada",
        "/badge/ada.svg", "/", wire::kCataloguePath, "/nope"}) {
    SCOPED_TRACE(target);
    const HttpReply get = answer(state_, request("GET", target));
    const HttpReply head = answer(state_, request("HEAD", target));
    EXPECT_EQ(head.endpoint, get.endpoint);
    EXPECT_EQ(head.status, get.status);
    EXPECT_EQ(head.content_type, get.content_type);
    EXPECT_EQ(head.headers, get.headers);
    // The reply to HEAD still carries the body of the GET, so whoever sends the reply has to leave
    // it out. At /metrics the two texts can only match if answering the first request changes
    // nothing that the second one shows.
    EXPECT_EQ(text_of(head), text_of(get));
  }
}

TEST_F(Routes, UnknownPathsAndUsersAre404) {
  // The endpoint follows the start of the path even when nothing is found there, so /api/nope
  // still counts as the API, while /API/now differs in case and falls under the rest. The badges
  // give one text for an unknown user, a malformed name and a wrong extension. The catalogue is
  // missing because this test publishes none.
  const struct {
    const char* target;
    Endpoint endpoint;
    const char* text;
  } cases[] = {
      {"/nope", Endpoint::kOther, "not found"},
      {"/healthz/", Endpoint::kOther, "not found"},
      {"/API/now", Endpoint::kOther, "not found"},
      {"/api/", Endpoint::kApi, "not found"},
      {"/api/nope", Endpoint::kApi, "not found"},
      {"/api/users/", Endpoint::kApi, "not found"},
      {"/api/users/<b>", Endpoint::kApi, "not found"},
      {"/api/users/ada/more", Endpoint::kApi, "not found"},
      {"/api/users/nobody", Endpoint::kApi, "no such user"},
      {"/badge/nobody.svg", Endpoint::kBadge, "no such user"},
      {"/badge/<b>.svg", Endpoint::kBadge, "no such user"},
      {"/badge/ada.png", Endpoint::kBadge, "no such user"},
      {wire::kCataloguePath, Endpoint::kCatalogue, "no catalogue has been imported yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpReply reply = answer(state_, request("GET", c.target));
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.endpoint, c.endpoint);
    EXPECT_EQ(text_of(reply), c.text);
  }
}

TEST_F(Routes, AStoreFailureIs503AndLoggedOnEveryRouteThatMeetsIt) {
  const std::string key = test::key_body("a key");
  // A freshly made code gives a well-formed report, so the request gets past the parser and
  // reaches the store.
  const std::string report = test::report_body(*new_code());
  const struct {
    // The page of a user asks the store three things, so it is listed three times, each time with
    // another of them failing.
    const char* failing;
    const char* method;
    const char* target;
    std::string body;
    const char* text;  // the phone judges "0" alone
    const char* label;
  } cases[] = {
      {"active_user", "POST", wire::kVerifyKeyPath, key, "0", "verifykey"},
      {"issue_code", "POST", wire::kVerifyKeyPath, key, "0", "verifykey"},
      {"accept_report", "POST", wire::kReportPath, report, "the store is unavailable",
       "musicstatus"},
      {"now_playing", "GET", "/api/now", "", "the store is unavailable", "api"},
      {"recent_plays", "GET", "/api/history", "", "the store is unavailable", "api"},
      {"most_played", "GET", "/api/top", "", "the store is unavailable", "api"},
      {"now_playing", "GET", "/api/users/ada", "", "the store is unavailable", "api"},
      {"recent_plays", "GET", "/api/users/ada", "", "the store is unavailable", "api"},
      {"most_played", "GET", "/api/users/ada", "", "the store is unavailable", "api"},
      {"now_playing", "GET", "/badge/ada.svg", "", "the store is unavailable", "badge"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + " at " + c.target);
    // Replaces the whole set, so that just one function fails in each case.
    failing_ = {c.failing};
    log_.clear();
    const HttpReply reply = answer(state_, request(c.method, c.target, c.body));
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(text_of(reply), c.text);
    // Exactly one line, naming the route's label and the store's reason; the reply's own text is
    // compared in full above and holds no reason.
    EXPECT_THAT(log_, ElementsAre(std::string("store failure at ") + c.label + ": " + kFailure));
  }
}

TEST_F(Routes, ReadyzSaysWhyItIsNotReadyWithoutLogging) {
  // The reasons have an order: a store that cannot be written is told first, even when the
  // catalogue has a failure too; then a failure to publish the newest catalogue, even while an
  // earlier one is being served; and last that there is none at all. A line break inside a reason
  // comes out as a backslash and an n, which keeps the answer on one line.
  const struct {
    bool writable;
    bool published;
    const char* catalogue_failure;
    int status;
    const char* text;
  } cases[] = {
      {true, true, "", 200, "ready"},
      {false, true, "", 503, "not ready: the store cannot be written: the disk is gone"},
      {false, false, "unreadable", 503, "not ready: the store cannot be written: the disk is gone"},
      {true, true, "version 3 unreadable", 503,
       "not ready: the newest catalogue is not published: version 3 unreadable"},
      {true, true, "line one\nline two", 503,
       "not ready: the newest catalogue is not published: line one\\nline two"},
      {true, false, "", 503, "not ready: no catalogue has been published"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Every part of the state is set anew, since a catalogue or failure left from the previous
    // case would change the reason given.
    failing_.clear();
    if (!c.writable) failing_.insert("check_writable");
    state_.catalogue.current = nullptr;
    if (c.published) publish_catalogue();
    state_.catalogue.failure = c.catalogue_failure;
    const HttpReply reply = answer(state_, request("GET", "/readyz"));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(text_of(reply), c.text);
    EXPECT_EQ(header(reply, "Cache-Control"), "no-store");
  }
  // Being unready is told to whoever asks and is no event to log, unlike a store failure met by
  // the other routes.
  EXPECT_THAT(log_, IsEmpty());
}

TEST_F(Routes, HealthzIsOkWhileTheStoreFails) {
  failing_ = {"check_writable", "now_playing"};
  // Shows first that the failure is really in force, so that the 200 below means something.
  EXPECT_EQ(answer(state_, request("GET", "/readyz")).status, 503);
  const HttpReply reply = answer(state_, request("GET", "/healthz"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(text_of(reply), "ok");
}

TEST_F(Routes, OnlyAnswersThatMayUseTheStoreAreLeftForItsThreads) {
  // A wrong method, a malformed badge name and an unknown path outside /api/ can be refused at
  // once. Inside /api/ even /api/nope is left to the store's threads, as the path is not looked
  // into any further here.
  const struct {
    const char* method;
    const char* target;
    bool needs_store;
  } cases[] = {
      {"POST", wire::kVerifyKeyPath, true},
      {"GET", wire::kVerifyKeyPath, false},
      {"HEAD", wire::kVerifyKeyPath, false},
      {"POST", wire::kReportPath, true},
      {"GET", wire::kReportPath, false},
      {"GET", "/api/now", true},
      {"HEAD", "/api/top?limit=3", true},
      {"GET", "/api/nope", true},
      {"POST", "/api/now", false},
      {"GET", "/badge/ada.svg", true},
      {"HEAD", "/badge/ada.svg?x=1", true},
      {"GET", "/badge/<b>.svg", false},
      {"DELETE", "/badge/ada.svg", false},
      {"GET", "/readyz", true},
      {"POST", "/readyz", false},
      {"GET", "/healthz", false},
      {"GET", "/metrics", false},
      {"GET", "/", false},
      {"GET", "/page.js?v=1", false},
      {"GET", wire::kCataloguePath, false},
      {"POST", wire::kCataloguePath, false},
      {"GET", "/nope", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    calls_.clear();
    const std::optional<HttpReply> reply = answer_in_memory(state_, request(c.method, c.target));
    // An empty optional says the request must go to a thread that may wait for the store, where
    // answer() makes the full reply.
    EXPECT_EQ(!reply, c.needs_store);
    EXPECT_THAT(calls_, IsEmpty());  // the network thread never waits on the store
  }
}

}  // namespace
}  // namespace marlune::server
