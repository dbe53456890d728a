// The behaviour every store gives the server, one suite run on each kind of store: codes
// consumed once (also under racing consumers), expiry, revoked and rotated keys, listening
// sessions, the catalogue's replacement and version, the dashboard reads (which hide revoked
// users), and the check that a write commits; and a SQLite file of an older schema migrates.
#include "server/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/store_url.hpp"
#include "storage/sqlite.hpp"
#include "support/postgres_cluster.hpp"

namespace marlune::server {
namespace {

// One kind of store: how to make the URL of a new, empty database of that kind.
struct StoreKindUnderTest {
  std::string name;
  std::function<std::string()> fresh_url;
};

std::string fresh_sqlite_url() {
  static int made = 0;
  const std::string path = "/tmp/store-test-" + std::to_string(++made) + ".db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  return "sqlite:" + path;
}

// A fresh database of the test's throw-away PostgreSQL cluster; empty without PostgreSQL.
std::string fresh_postgres_url() {
  test::PostgresCluster* cluster = test::shared_postgres_cluster();
  return cluster == nullptr ? "" : cluster->create_database();
}

// Every kind of store the suite runs on.
std::vector<StoreKindUnderTest> store_kinds() {
  return {{"sqlite", fresh_sqlite_url}, {"postgres", fresh_postgres_url}};
}

constexpr UnixSeconds kNow = 1'800'000'000;

class StoreTest : public ::testing::TestWithParam<StoreKindUnderTest> {
 protected:
  void SetUp() override {
    url_ = GetParam().fresh_url();
    if (url_.empty()) GTEST_SKIP() << GetParam().name << " is not installed";
    OpenedStore opened = open_store(url_);
    ASSERT_TRUE(opened.store) << opened.failure;
    store_ = *opened.store;
  }

  // Adds `name` with the key hash "key-NAME" and gives their id.
  std::int64_t add(const std::string& name) {
    const StoreResult<UserChange> added = store_.add_user(name, "key-" + name, kNow);
    EXPECT_FALSE(added.failure) << *added.failure;
    EXPECT_EQ(added.value, UserChange::kDone) << name;
    return user_id("key-" + name);
  }

  std::int64_t user_id(const SecretHash& key_hash) const {
    const StoreResult<std::optional<ActiveUser>> user = store_.active_user(key_hash);
    EXPECT_FALSE(user.failure) << *user.failure;
    return user.value ? user.value->id : 0;
  }

  void issue(std::int64_t user, const SecretHash& code, UnixSeconds expires_at = kNow + 120) const {
    const StoreFailure failure =
        store_.issue_code({.user_id = user, .code_hash = code, .expires_at = expires_at});
    ASSERT_FALSE(failure) << *failure;
  }

  ReportOutcome report(const SecretHash& code, const std::string& music, bool reset = false,
                       UnixSeconds at = kNow) const {
    const StoreResult<ReportOutcome> outcome =
        store_.accept_report({.code_hash = code,
                              .report = {.music = music,
                                         .time = "1700000000",
                                         .videoid = "vid-" + music,
                                         .resetstatus = reset},
                              .received_at = at});
    EXPECT_FALSE(outcome.failure) << *outcome.failure;
    return outcome.value;
  }

  // Issues a fresh code to `user` and reports `music` with it.
  void play(std::int64_t user, const std::string& music, bool reset = false) {
    const std::string code = "code-" + std::to_string(++codes_);
    issue(user, code);
    ASSERT_EQ(report(code, music, reset), ReportOutcome::kAccepted) << music;
  }

  std::vector<Play> history(const std::optional<std::string>& user = std::nullopt,
                            std::int64_t limit = 100) const {
    const StoreResult<std::vector<Play>> plays = store_.recent_plays({user, limit});
    EXPECT_FALSE(plays.failure) << *plays.failure;
    return plays.value;
  }

  // The most played songs as "MUSIC=PLAYS,VIDEOID".
  std::vector<std::string> top(const std::optional<std::string>& user, std::int64_t limit) const {
    std::vector<std::string> songs;
    for (const SongPlays& s : store_.most_played({user, limit}).value) {
      songs.push_back(s.music + "=" + std::to_string(s.plays) + "," + s.videoid);
    }
    return songs;
  }

  std::string url_;
  Store store_;
  int codes_ = 0;
};

TEST_P(StoreTest, CodeIsConsumedOnceAndStoresOneReport) {
  const std::int64_t ada = add("ada");
  issue(ada, "code-1");
  EXPECT_EQ(report("code-1", "Clair de Lune", true), ReportOutcome::kAccepted);
  EXPECT_EQ(report("code-1", "Again"), ReportOutcome::kCodeRefused);
  EXPECT_EQ(report("never-issued", "Unknown"), ReportOutcome::kCodeRefused);

  const std::vector<Play> plays = history();
  ASSERT_EQ(plays.size(), 1U);
  EXPECT_EQ(plays[0].user, "ada");
  EXPECT_EQ(plays[0].music, "Clair de Lune");
  EXPECT_EQ(plays[0].videoid, "vid-Clair de Lune");
  EXPECT_EQ(plays[0].phone_time, "1700000000");
  EXPECT_EQ(plays[0].server_time, kNow);
  const StoreResult<std::vector<NowPlaying>> now = store_.now_playing(std::nullopt);
  ASSERT_EQ(now.value.size(), 1U);
  ASSERT_TRUE(now.value[0].last);
  EXPECT_EQ(now.value[0].last->music, "Clair de Lune");
}

TEST_P(StoreTest, RacingConsumersOfOneCodeAcceptExactlyOne) {
  const std::int64_t ada = add("ada");
  constexpr int kRounds = 5;
  constexpr int kConsumers = 8;
  for (int round = 0; round < kRounds; ++round) {
    const std::string code = "race-" + std::to_string(round);
    issue(ada, code);
    std::atomic<int> accepted = 0;
    std::atomic<int> failed = 0;
    std::vector<std::thread> consumers;
    consumers.reserve(kConsumers);
    for (int i = 0; i < kConsumers; ++i) {
      consumers.emplace_back([&] {
        const StoreResult<ReportOutcome> outcome = store_.accept_report(
            {.code_hash = code,
             .report = {.music = "Song", .time = "1", .videoid = "v", .resetstatus = false},
             .received_at = kNow});
        if (outcome.failure) ++failed;
        if (!outcome.failure && outcome.value == ReportOutcome::kAccepted) ++accepted;
      });
    }
    for (std::thread& consumer : consumers) consumer.join();
    EXPECT_EQ(failed.load(), 0) << "round " << round;
    EXPECT_EQ(accepted.load(), 1) << "round " << round;
  }
  EXPECT_EQ(history().size(), static_cast<std::size_t>(kRounds));
}

TEST_P(StoreTest, CodeIsValidOnlyBeforeItsExpiry) {
  const std::int64_t ada = add("ada");
  const struct {
    UnixSeconds expires_after;  // seconds after the report's arrival
    ReportOutcome outcome;
  } cases[] = {{-60, ReportOutcome::kCodeRefused},
               {0, ReportOutcome::kCodeRefused},
               {1, ReportOutcome::kAccepted}};
  for (const auto& c : cases) {
    const std::string code = "expiring-" + std::to_string(c.expires_after);
    issue(ada, code, kNow + c.expires_after);
    EXPECT_EQ(report(code, "Song", false, kNow), c.outcome) << "expires after " << c.expires_after;
  }
}

TEST_P(StoreTest, ExpiredCodesAreRemovedAndValidOnesKept) {
  const std::int64_t ada = add("ada");
  issue(ada, "old", kNow - 1);
  issue(ada, "fresh", kNow + 60);
  const StoreResult<std::int64_t> removed = store_.remove_expired_codes(kNow);
  ASSERT_FALSE(removed.failure) << *removed.failure;
  EXPECT_EQ(removed.value, 1);
  EXPECT_EQ(report("fresh", "Song"), ReportOutcome::kAccepted);
}

TEST_P(StoreTest, RevokedUserHasNoKeyAndTheirCodesAreRefused) {
  const std::int64_t ada = add("ada");
  add("bob");
  issue(ada, "before-revoke");
  EXPECT_EQ(store_.revoke_user("ada").value, UserChange::kDone);
  EXPECT_EQ(store_.revoke_user("nobody").value, UserChange::kNoSuchUser);
  EXPECT_EQ(user_id("key-ada"), 0);
  EXPECT_NE(user_id("key-bob"), 0);
  EXPECT_EQ(report("before-revoke", "Song"), ReportOutcome::kCodeRefused);

  const StoreResult<std::vector<User>> users = store_.list_users();
  ASSERT_EQ(users.value.size(), 2U);
  EXPECT_EQ(users.value[0].name, "ada");
  EXPECT_FALSE(users.value[0].active);
  EXPECT_TRUE(users.value[1].active);
  EXPECT_EQ(users.value[1].created_at, kNow);
}

TEST_P(StoreTest, CodeIssuedAfterARevokeIsRefused) {
  // A code issued by a request that found the key just before the revoke must not be accepted.
  const std::int64_t ada = add("ada");
  EXPECT_EQ(store_.revoke_user("ada").value, UserChange::kDone);
  issue(ada, "late");
  EXPECT_EQ(report("late", "Song"), ReportOutcome::kCodeRefused);
}

TEST_P(StoreTest, RotationReplacesTheKeyDropsCodesAndRestoresARevokedUser) {
  const std::int64_t ada = add("ada");
  issue(ada, "old-key-code");
  EXPECT_EQ(store_.rotate_key("ada", "key-ada-2").value, UserChange::kDone);
  EXPECT_EQ(store_.rotate_key("nobody", "key-x").value, UserChange::kNoSuchUser);
  EXPECT_EQ(user_id("key-ada"), 0);
  EXPECT_EQ(user_id("key-ada-2"), ada);
  EXPECT_EQ(report("old-key-code", "Song"), ReportOutcome::kCodeRefused);

  EXPECT_EQ(store_.revoke_user("ada").value, UserChange::kDone);
  EXPECT_EQ(store_.rotate_key("ada", "key-ada-3").value, UserChange::kDone);
  EXPECT_EQ(user_id("key-ada-3"), ada);
}

TEST_P(StoreTest, AUserNameIsTakenOnce) {
  add("ada");
  EXPECT_EQ(store_.add_user("ada", "another-key", kNow).value, UserChange::kNameTaken);
  EXPECT_EQ(user_id("key-ada"), user_id("key-ada"));
  EXPECT_EQ(user_id("another-key"), 0);
}

TEST_P(StoreTest, ResetStatusOpensANewSessionPerUser) {
  const std::int64_t ada = add("ada");
  const std::int64_t bob = add("bob");
  play(ada, "a1", false);  // a first report opens session 1 even without a reset
  play(ada, "a2", false);
  play(bob, "b1", true);
  play(ada, "a3", true);
  play(ada, "a4", false);
  play(bob, "b2", true);
  std::vector<std::pair<std::string, std::int64_t>> sessions;
  for (const Play& p : history()) sessions.emplace_back(p.music, p.session);
  const std::vector<std::pair<std::string, std::int64_t>> expected = {
      {"b2", 2}, {"a4", 2}, {"a3", 2}, {"b1", 1}, {"a2", 1}, {"a1", 1}};
  EXPECT_EQ(sessions, expected);
}

TEST_P(StoreTest, CatalogueIsReplacedWholeAndItsVersionGrows) {
  EXPECT_EQ(store_.catalogue_version().value.number, 0);
  EXPECT_TRUE(store_.read_catalogue().value.songs.empty());

  const std::vector<CatalogueSong> first = {
      {"Clair de Lune", "Debussy", "Suite bergamasque", "clair", "v1"},
      {"Gymnopédie No. 1", "Satie", std::nullopt, "gymno", "v2"},
      {"Empty Album", "Nobody", "", "empty", "v3"}};
  const StoreResult<CatalogueVersion> one = store_.replace_catalogue(first, kNow);
  ASSERT_FALSE(one.failure) << *one.failure;
  EXPECT_EQ(one.value.number, 1);
  EXPECT_EQ(one.value.replaced_at, kNow);
  const StoreResult<Catalogue> read = store_.read_catalogue();
  ASSERT_EQ(read.value.songs.size(), 3U);
  EXPECT_EQ(read.value.version.number, 1);
  EXPECT_EQ(read.value.songs[1].title, "Gymnopédie No. 1");
  EXPECT_FALSE(read.value.songs[1].album);
  ASSERT_TRUE(read.value.songs[2].album);
  EXPECT_EQ(*read.value.songs[2].album, "");
  EXPECT_EQ(read.value.songs[0].videoid, "v1");

  const StoreResult<CatalogueVersion> two =
      store_.replace_catalogue({{"Only", "One", "A", "only", "v9"}}, kNow + 5);
  EXPECT_EQ(two.value.number, 2);
  EXPECT_EQ(store_.catalogue_version().value.replaced_at, kNow + 5);
  const StoreResult<Catalogue> after = store_.read_catalogue();
  ASSERT_EQ(after.value.songs.size(), 1U);
  EXPECT_EQ(after.value.songs[0].name, "only");
  EXPECT_EQ(store_.replace_catalogue({}, kNow + 9).value.number, 3);
  EXPECT_TRUE(store_.read_catalogue().value.songs.empty());
}

TEST_P(StoreTest, DashboardReadsShowNowPlayingHistoryAndMostPlayed) {
  const std::int64_t ada = add("ada");
  const std::int64_t bob = add("bob");
  add("cyd");  // never reports
  for (const char* music : {"x", "y", "x", "z", "x"}) play(ada, music);
  for (const char* music : {"y", "w"}) play(bob, music);
  store_.revoke_user("bob");

  const StoreResult<std::vector<NowPlaying>> now = store_.now_playing(std::nullopt);
  ASSERT_EQ(now.value.size(), 2U);
  EXPECT_EQ(now.value[0].user, "ada");
  ASSERT_TRUE(now.value[0].last);
  EXPECT_EQ(now.value[0].last->music, "x");
  EXPECT_EQ(now.value[1].user, "cyd");
  EXPECT_FALSE(now.value[1].last);
  EXPECT_EQ(store_.now_playing("ada").value.size(), 1U);
  EXPECT_TRUE(store_.now_playing("nobody").value.empty());

  std::vector<std::string> recent;
  for (const Play& p : history(std::nullopt, 3)) recent.push_back(p.user + ":" + p.music);
  EXPECT_EQ(recent, (std::vector<std::string>{"ada:x", "ada:z", "ada:x"}));
  EXPECT_EQ(history("ada").size(), 5U);
  EXPECT_TRUE(history("nobody").empty());

  EXPECT_EQ(top(std::nullopt, 3),
            (std::vector<std::string>{"x=3,vid-x", "y=1,vid-y", "z=1,vid-z"}));
  EXPECT_EQ(top("ada", 2), (std::vector<std::string>{"x=3,vid-x", "y=1,vid-y"}));
}

// A revoked user is gone from every dashboard read, as if there were no such user, and comes
// back with their history when a rotation makes them active again.
TEST_P(StoreTest, RevokedUserIsHiddenFromEveryReadUntilRotated) {
  const std::int64_t ada = add("ada");
  const std::int64_t bob = add("bob");
  play(ada, "a");
  play(bob, "b");
  play(bob, "b");
  const auto visible = [this] {
    std::vector<std::string> seen;
    for (const NowPlaying& n : store_.now_playing(std::nullopt).value)
      seen.push_back("now " + n.user);
    for (const NowPlaying& n : store_.now_playing("bob").value) seen.push_back("named " + n.user);
    for (const Play& p : history()) seen.push_back("play " + p.user);
    for (const Play& p : history("bob")) seen.push_back("bob's play " + p.user);
    for (const std::string& song : top(std::nullopt, 10)) seen.push_back("top " + song);
    for (const std::string& song : top("bob", 10)) seen.push_back("bob's top " + song);
    return seen;
  };
  const std::vector<std::string> everyone = {
      "now ada",       "now bob",       "named bob",          "play bob",
      "play bob",      "play ada",      "bob's play bob",     "bob's play bob",
      "top b=2,vid-b", "top a=1,vid-a", "bob's top b=2,vid-b"};
  EXPECT_EQ(visible(), everyone);

  ASSERT_EQ(store_.revoke_user("bob").value, UserChange::kDone);
  EXPECT_EQ(visible(), (std::vector<std::string>{"now ada", "play ada", "top a=1,vid-a"}));
  EXPECT_FALSE(store_.list_users().value.at(1).active);  // the owner still sees them

  ASSERT_EQ(store_.rotate_key("bob", "key-bob-2").value, UserChange::kDone);
  EXPECT_EQ(visible(), everyone);
}

TEST_P(StoreTest, WritableStoreCommitsAWriteThatChangesNothing) {
  ASSERT_EQ(store_.replace_catalogue({{"Only", "One", "A", "only", "v9"}}, kNow).value.number, 1);
  const StoreFailure failure = store_.check_writable();
  EXPECT_FALSE(failure) << *failure;
  EXPECT_FALSE(store_.check_writable());
  const StoreResult<Catalogue> after = store_.read_catalogue();
  EXPECT_EQ(after.value.version.number, 1);
  EXPECT_EQ(after.value.version.replaced_at, kNow);
  EXPECT_EQ(after.value.songs.size(), 1U);
}

TEST_P(StoreTest, ReopeningMigratesNothingAndKeepsEverything) {
  const std::int64_t ada = add("ada");
  play(ada, "kept");
  const StoreResult<int> version = store_.migrate();
  ASSERT_FALSE(version.failure) << *version.failure;
  EXPECT_GE(version.value, 1);
  OpenedStore again = open_store(url_);
  ASSERT_TRUE(again.store) << again.failure;
  EXPECT_EQ(again.store->migrate().value, version.value);
  EXPECT_EQ(again.store->recent_plays({std::nullopt, 10}).value.size(), 1U);
  EXPECT_EQ(again.store->active_user("key-ada").value->name, "ada");
}

// A fresh store's file taken back to schema version 1: users.last_play_id held each user's
// latest play, and codes had no index by expiry.
constexpr std::string_view kBackToVersionOne = R"(
ALTER TABLE users ADD COLUMN last_play_id INTEGER;
DROP INDEX codes_by_expiry;
INSERT INTO users VALUES (1, 'ada', 'key-ada', 1, 0, 1, 2);
INSERT INTO plays VALUES (1, 1, 'first', 'v1', '1', 0, 1), (2, 1, 'latest', 'v2', '2', 0, 1);
PRAGMA user_version = 1;
)";

TEST(SqliteStore, AVersionOneFileMigratesAndKeepsEachUsersLatestPlay) {
  const std::string url = fresh_sqlite_url();
  ASSERT_TRUE(open_store(url).store);
  {
    const OpenedDatabase old =
        open_database(url.substr(std::string_view("sqlite:").size()), SQLITE_OPEN_READWRITE);
    const SqliteFailure failure = execute_script(old.connection.get(), kBackToVersionOne);
    ASSERT_FALSE(failure) << *failure;
  }
  const OpenedStore opened = open_store(url);
  ASSERT_TRUE(opened.store) << opened.failure;
  const StoreResult<std::vector<NowPlaying>> now = opened.store->now_playing(std::nullopt);
  ASSERT_FALSE(now.failure) << *now.failure;
  ASSERT_EQ(now.value.size(), 1U);
  ASSERT_TRUE(now.value[0].last);
  EXPECT_EQ(now.value[0].last->music, "latest");
  EXPECT_EQ(opened.store->recent_plays({std::nullopt, 10}).value.size(), 2U);
}

INSTANTIATE_TEST_SUITE_P(EveryStore, StoreTest, ::testing::ValuesIn(store_kinds()),
                         [](const ::testing::TestParamInfo<StoreKindUnderTest>& kind) {
                           return kind.param.name;
                         });

}  // namespace
}  // namespace marlune::server
