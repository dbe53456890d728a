// What the PostgreSQL store owes beyond the behaviour every store shares: instances starting at
// once migrate once, its pool stays within its bound and outlives the server dropping its
// connections, the catalogue's texts survive the bulk copy, no failure tells a secret, and its
// schema has the SQLite store's tables, columns and indexes.
#include "server/postgres_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <map>
#include <pqxx/pqxx>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/store_url.hpp"
#include "storage/sqlite.hpp"
#include "support/eventually.hpp"
#include "support/postgres_cluster.hpp"

namespace marlune::server {
namespace {

constexpr UnixSeconds kNow = 1'800'000'000;

// A report whose contents no check here looks at.
Report any_report() { return {.music = "Song", .time = "1", .videoid = "v", .resetstatus = false}; }

std::int64_t count(const std::string& url, const std::string& sql) {
  pqxx::connection connection(url);
  return pqxx::nontransaction(connection).exec(sql)[0][0].as<std::int64_t>();
}

// A schema as "table.column" and "index NAME" lines, leaving out each store's record of its
// schema version and the indexes its constraints make for themselves.
using Schema = std::set<std::string>;

Schema postgres_schema(const std::string& url) {
  pqxx::connection connection(url);
  pqxx::nontransaction query(connection);
  Schema schema;
  for (const auto& row : query.exec(
           "SELECT table_name || '.' || column_name FROM information_schema.columns "
           "WHERE table_schema = 'public' AND table_name <> 'schema_migrations' "
           "UNION ALL SELECT 'index ' || indexname FROM pg_indexes WHERE schemaname = 'public' "
           "AND indexname NOT IN (SELECT conname FROM pg_constraint)")) {
    schema.insert(row[0].as<std::string>());
  }
  return schema;
}

Schema sqlite_schema(const std::string& path) {
  const OpenedDatabase opened = open_database(path, SQLITE_OPEN_READONLY);
  EXPECT_TRUE(opened.connection) << opened.failure;
  Schema schema;
  const SqliteFailure failure = for_each_row(
      opened.connection.get(),
      "SELECT t.name || '.' || c.name FROM sqlite_schema t, pragma_table_info(t.name) c "
      "WHERE t.type = 'table' "
      "UNION ALL SELECT 'index ' || name FROM sqlite_schema WHERE type = 'index' AND sql NOT NULL",
      [&schema](sqlite3_stmt* row) { schema.insert(column_text(row, 0).value_or("")); });
  EXPECT_FALSE(failure) << *failure;
  return schema;
}

// The store's connections to the database, which it names.
constexpr const char* kStoreConnections =
    "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
    "AND application_name = 'marlune-server'";

class PostgresStore : public testing::Test {
 protected:
  void SetUp() override {
    test::PostgresCluster* cluster = test::shared_postgres_cluster();
    if (cluster == nullptr) GTEST_SKIP() << "PostgreSQL is not installed";
    url_ = cluster->create_database();
  }

  Store open(const StoreLimits& limits = {}) {
    OpenedStore opened = open_store(url_, limits);
    EXPECT_TRUE(opened.store) << opened.failure;
    return opened.store.value_or(Store{});
  }

  // Adds a user and gives them a fresh code.
  static void issue(Store& store, const std::string& code) {
    if (!store.active_user("key").value) store.add_user("ada", "key", kNow);
    const StoreFailure failure = store.issue_code({.user_id = store.active_user("key").value->id,
                                                   .code_hash = code,
                                                   .expires_at = kNow + 60});
    ASSERT_FALSE(failure) << *failure;
  }

  struct Crowd {
    std::int64_t most_connections = 0;  // the store's connections seen while all waited
    int accepted = 0;
    int refused = 0;
    int failed = 0;
  };

  // Sends `callers` reports with one code at once while the test holds the code's row, so that
  // each report that has a connection waits on the row with it; releases the row once the store
  // holds as many connections as it may (`connections`), or `callers` when fewer.
  Crowd crowd_one_code(Store& store, int callers, std::size_t connections) {
    issue(store, "held");
    pqxx::connection holder(url_);
    pqxx::work hold(holder);
    hold.exec("SELECT 1 FROM codes WHERE code_hash = 'held' FOR UPDATE");
    std::atomic<int> accepted = 0;
    std::atomic<int> refused = 0;
    std::atomic<int> failed = 0;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(callers));
    for (int i = 0; i < callers; ++i) {
      threads.emplace_back([&] {
        const StoreResult<ReportOutcome> outcome =
            store.accept_report({.code_hash = "held", .report = any_report(), .received_at = kNow});
        if (outcome.failure) {
          ++failed;
        } else {
          ++(outcome.value == ReportOutcome::kAccepted ? accepted : refused);
        }
      });
    }
    const std::int64_t expected =
        std::min<std::int64_t>(callers, static_cast<std::int64_t>(connections));
    Crowd crowd;
    test::wait_until(
        [&] {
          crowd.most_connections = std::max(crowd.most_connections, count(url_, kStoreConnections));
          return crowd.most_connections >= expected;
        },
        std::chrono::seconds(3), std::chrono::milliseconds(10));
    // An unbounded pool would go on opening connections for the callers still without one.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    crowd.most_connections = std::max(crowd.most_connections, count(url_, kStoreConnections));
    hold.abort();
    for (std::thread& thread : threads) thread.join();
    crowd.accepted = accepted;
    crowd.refused = refused;
    crowd.failed = failed;
    return crowd;
  }

  std::string url_;
};

// The URL's query as name and value; a name given twice fails the test.
std::map<std::string, std::string> parameters_of(const std::string& url) {
  std::map<std::string, std::string> parameters;
  std::string_view query = std::string_view(url).substr(url.find('?') + 1);
  while (!query.empty()) {
    const std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    const std::size_t equals = pair.find('=');
    const bool added =
        parameters
            .emplace(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)))
            .second;
    EXPECT_TRUE(added) << pair << " twice in " << url;
  }
  return parameters;
}

// The store's bounds join the owner's URL, and leave alone every parameter it sets itself.
TEST(PostgresUrl, DefaultsFillOnlyWhatTheUrlLeavesOut) {
  using Parameters = std::map<std::string, std::string>;
  const Parameters defaults = {{"connect_timeout", "3"},
                               {"options", "-c%20statement_timeout%3D3000"},
                               {"tcp_user_timeout", "3000"},
                               {"keepalives_idle", "60"},
                               {"keepalives_interval", "3"},
                               {"keepalives_count", "3"},
                               {"fallback_application_name", "marlune-server"}};
  const auto with = [&defaults](const Parameters& own) {
    Parameters all = own;
    all.insert(defaults.begin(), defaults.end());  // keeps what `own` has
    return all;
  };
  const struct {
    std::string query;  // what follows the path; empty: none
    Parameters expected;
  } cases[] = {
      {"", defaults},
      {"?sslmode=verify-full&connect_timeout=30&keepalives=0",
       with({{"sslmode", "verify-full"}, {"connect_timeout", "30"}, {"keepalives", "0"}})},
      {"?options=-c%20search_path%3Dm",
       with({{"options", "-c%20statement_timeout%3D3000%20-c%20search_path%3Dm"}})},
      {"?options=-c%20statement_timeout%3D0&tcp_user_timeout=1",
       with({{"options", "-c%20statement_timeout%3D0"}, {"tcp_user_timeout", "1"}})},
  };
  const std::string base = "postgresql://u:p@db:5432/m";
  for (const auto& [query, expected] : cases) {
    const std::string url = postgres_url_with_defaults(base + query, std::chrono::seconds(3));
    EXPECT_EQ(url.substr(0, base.size() + 1), base + "?") << query;
    EXPECT_EQ(parameters_of(url), expected) << query;
  }
}

TEST_F(PostgresStore, InstancesStartingAtOnceMigrateOnce) {
  constexpr int kInstances = 6;
  std::vector<Store> instances;
  for (int i = 0; i < kInstances; ++i) {
    OpenedStore opened = open_postgres_store(url_, {});
    ASSERT_TRUE(opened.store) << opened.failure;
    instances.push_back(*opened.store);
  }
  std::latch together(kInstances);
  std::vector<StoreResult<int>> migrated(kInstances);
  std::vector<std::thread> starts;
  starts.reserve(kInstances);
  for (int i = 0; i < kInstances; ++i) {
    starts.emplace_back([&, i] {
      together.arrive_and_wait();
      migrated[i] = instances[i].migrate();
    });
  }
  for (std::thread& start : starts) start.join();
  for (const StoreResult<int>& result : migrated) {
    EXPECT_FALSE(result.failure) << *result.failure;
    EXPECT_EQ(result.value, 1);
  }
  EXPECT_EQ(count(url_, "SELECT count(*) FROM schema_migrations"), 1);
  EXPECT_EQ(count(url_, "SELECT count(*) FROM catalogue_version"), 1);
}

TEST_F(PostgresStore, HasTheSqliteStoresTablesColumnsAndIndexes) {
  open();
  const std::string path = "/tmp/postgres-store-test-schema.db";
  std::filesystem::remove(path);
  ASSERT_TRUE(open_store("sqlite:" + path).store);
  const Schema sqlite = sqlite_schema(path);
  EXPECT_TRUE(sqlite.contains("users.name") && sqlite.contains("index plays_by_user"))
      << "the listing of SQLite's schema misses what it has";
  EXPECT_EQ(postgres_schema(url_), sqlite);
}

TEST_F(PostgresStore, ASchemaNewerThanTheServerIsRefused) {
  open();
  count(url_, "INSERT INTO schema_migrations VALUES (99, 0) RETURNING 1");
  const OpenedStore opened = open_store(url_);
  EXPECT_FALSE(opened.store);
  EXPECT_NE(opened.failure.find("99 is newer"), std::string::npos) << opened.failure;
}

TEST_F(PostgresStore, PoolStaysWithinItsBoundAndTheWaitingGetTheirTurn) {
  constexpr std::size_t kConnections = 6;
  Store store = open({kConnections});
  const int callers = static_cast<int>(kConnections) + 8;
  const Crowd crowd = crowd_one_code(store, callers, kConnections);
  EXPECT_EQ(crowd.most_connections, static_cast<std::int64_t>(kConnections));
  EXPECT_EQ(crowd.failed, 0);
  EXPECT_EQ(crowd.accepted, 1);
  EXPECT_EQ(crowd.refused, callers - 1);
}

TEST_F(PostgresStore, ConnectionsTheServerDroppedAreReplaced) {
  constexpr int kIdle = 4;
  Store store = open({kIdle});
  ASSERT_EQ(crowd_one_code(store, kIdle, kIdle).most_connections, kIdle);
  count(url_, "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
              "datname = current_database() AND backend_type = 'client backend' AND "
              "pid <> pg_backend_pid()");
  for (int i = 0; i < kIdle; ++i) {
    const StoreResult<std::vector<User>> users = store.list_users();
    ASSERT_FALSE(users.failure) << "read " << i << ": " << *users.failure;
  }
  issue(store, "after");
  const StoreResult<ReportOutcome> outcome =
      store.accept_report({.code_hash = "after", .report = any_report(), .received_at = kNow});
  ASSERT_FALSE(outcome.failure) << *outcome.failure;
  EXPECT_EQ(outcome.value, ReportOutcome::kAccepted);
}

TEST_F(PostgresStore, CatalogueTextsSurviveTheBulkCopy) {
  Store store = open();
  const std::vector<CatalogueSong> songs = {
      {"Tab\there", "Line\nfeed", "Back\\slash", "\\N", "v1"},
      {"", "Empty title", "", "empty-album", "v2"},
      {"Null album", "Carriage\rreturn", std::nullopt, "null-album", "v3"},
      {"Ünïcødé ♪ 日本", "\"quoted\", comma", "semi;colon", "unicode", "v4"},
  };
  const StoreResult<CatalogueVersion> replaced = store.replace_catalogue(songs, kNow);
  ASSERT_FALSE(replaced.failure) << *replaced.failure;
  const StoreResult<Catalogue> read = store.read_catalogue();
  ASSERT_FALSE(read.failure) << *read.failure;
  ASSERT_EQ(read.value.songs.size(), songs.size());
  for (std::size_t i = 0; i < songs.size(); ++i) {
    const CatalogueSong& got = read.value.songs[i];
    EXPECT_EQ(got.title, songs[i].title) << i;
    EXPECT_EQ(got.artist, songs[i].artist) << i;
    EXPECT_EQ(got.album, songs[i].album) << i;
    EXPECT_EQ(got.name, songs[i].name) << i;
    EXPECT_EQ(got.videoid, songs[i].videoid) << i;
  }
}

TEST_F(PostgresStore, FailuresNeverTellTheUrlOrABoundValue) {
  Store store = open();
  const std::string hash = "c0ffee0123456789c0ffee0123456789c0ffee0123456789c0ffee0123456789";
  issue(store, hash);
  const StoreFailure duplicate = store.issue_code(
      {.user_id = store.active_user("key").value->id, .code_hash = hash, .expires_at = kNow});
  ASSERT_TRUE(duplicate);
  EXPECT_EQ(duplicate->find(hash), std::string::npos) << *duplicate;
  EXPECT_NE(duplicate->find("SQLSTATE 23505"), std::string::npos) << *duplicate;

  const std::string password = url_.substr(url_.find(':', 13) + 1, 32);
  const std::string wrong = "postgresql://postgres:wrong-secret@" + url_.substr(url_.find('@') + 1);
  const std::string closed = "postgresql://postgres:" + password + "@127.0.0.1:1/none";
  const struct {
    std::string url;
    std::string secret;
  } refused[] = {{wrong, "wrong-secret"}, {closed, password}};
  for (const auto& [url, secret] : refused) {
    const OpenedStore opened = open_store(url);
    EXPECT_FALSE(opened.store);
    EXPECT_NE(opened.failure.find("cannot connect"), std::string::npos) << opened.failure;
    EXPECT_EQ(opened.failure.find(secret), std::string::npos) << opened.failure;
  }
}

}  // namespace
}  // namespace marlune::server
