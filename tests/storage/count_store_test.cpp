#include "storage/count_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "storage/sqlite.hpp"
#include "support/console_capture.hpp"
#include "support/sandbox_fs.hpp"
#include "support/service_run.hpp"
#include "support/sql_files.hpp"
#include "support/tallies.hpp"

namespace marlune {
namespace {

using marlune::test::kStore;
using marlune::test::make_directories;
using marlune::test::read_file;
using marlune::test::reset_android_roots;
using marlune::test::tallies;
using marlune::test::Tally;
using marlune::test::write_file;

// One statement on the store, which the test has made.
void run_sql(const std::string& sql) {
  ASSERT_TRUE(test::exists(kStore));
  test::run_sql(kStore, {sql});
}

class CountStore : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_android_roots();
    make_directories("/sdcard/marlune");
  }
  void TearDown() override { reset_android_roots(); }
};

TEST_F(CountStore, CreatesExactlyTheTableWhenAbsent) {
  test::ConsoleCapture console;
  create_count_store();
  EXPECT_EQ(console.printed(), "");
  EXPECT_EQ(test::schema_of(kStore), "CREATE TABLE count (musicname TEXT, count INTEGER);\n");
  EXPECT_TRUE(tallies().empty());
}

TEST_F(CountStore, LeavesAnExistingFileUntouched) {
  write_file(kStore, "whatever the user keeps here");
  create_count_store();
  EXPECT_EQ(read_file(kStore), "whatever the user keeps here");
}

TEST_F(CountStore, RecordsPlaysByExactName) {
  create_count_store();
  for (const char* name : {"Song", "Song", "song", " Song", "Song ", "It's; DROP TABLE count; --",
                           "quote \" and ? and %"}) {
    EXPECT_TRUE(record_play(name)) << name;
  }
  EXPECT_EQ(tallies(), (std::vector<Tally>{{"Song", 2},
                                           {"song", 1},
                                           {" Song", 1},
                                           {"Song ", 1},
                                           {"It's; DROP TABLE count; --", 1},
                                           {"quote \" and ? and %", 1}}));
}

TEST_F(CountStore, RaisesEveryRowOfADuplicatedName) {
  create_count_store();
  run_sql("INSERT INTO count VALUES ('Twice', 3), ('Other', 1), ('Twice', 5)");
  EXPECT_TRUE(record_play("Twice"));
  EXPECT_EQ(tallies(), (std::vector<Tally>{{"Twice", 4}, {"Other", 1}, {"Twice", 6}}));
}

TEST_F(CountStore, EmptyNameIsNotTakenForANullRow) {
  create_count_store();
  run_sql("INSERT INTO count VALUES (NULL, 7)");
  EXPECT_TRUE(record_play(""));
  EXPECT_EQ(tallies(), (std::vector<Tally>{{"<not text>", 7}, {"", 1}}));
}

TEST_F(CountStore, MissingTableIsMadeAgainAndThePlayKept) {
  for (const char* before : {"removed", "empty file"}) {
    SCOPED_TRACE(before);
    std::filesystem::remove(kStore);
    if (std::string(before) == "empty file") write_file(kStore, "");
    EXPECT_TRUE(record_play("Song"));
    EXPECT_EQ(test::schema_of(kStore), "CREATE TABLE count (musicname TEXT, count INTEGER);\n");
    EXPECT_EQ(tallies(), (std::vector<Tally>{{"Song", 1}}));
  }
}

TEST_F(CountStore, FailureIsOneLineAndNotACommit) {
  write_file(kStore, std::string(4096, 'x'));
  test::ConsoleCapture console;
  EXPECT_FALSE(record_play("Song"));
  EXPECT_EQ(console.explained(),
            "marlune: cannot record a play in /sdcard/marlune/count.db: file is not a database\n");
  EXPECT_EQ(console.printed(), "Could not record the play of Song: file is not a database\n");
}

// Regression: a table named `Count` made every play fail with "table count already exists".
TEST_F(CountStore, TableNamedInAnyCaseIsTheTable) {
  for (const char* table : {"Count", "COUNT", "cOuNt"}) {
    SCOPED_TRACE(table);
    write_file(kStore, "");  // an empty database
    run_sql(std::string("CREATE TABLE ") + table + " (musicname TEXT, count INTEGER)");
    run_sql(std::string("INSERT INTO ") + table + " VALUES ('Song', 4)");
    EXPECT_TRUE(record_play("Song"));
    EXPECT_TRUE(record_play("Other"));
    EXPECT_EQ(tallies(), (std::vector<Tally>{{"Song", 5}, {"Other", 1}}));
    EXPECT_EQ(test::schema_of(kStore),
              std::string("CREATE TABLE ") + table + " (musicname TEXT, count INTEGER);\n");
  }
}

// Another app's trigger would run with the write lock held; none runs, and the play counts.
TEST_F(CountStore, PlantedTriggersDoNotRun) {
  create_count_store();
  const char* endless =
      "BEGIN SELECT count(*) FROM (WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL "
      "SELECT n + 1 FROM r) SELECT n FROM r); END";
  run_sql(std::string("CREATE TRIGGER on_insert AFTER INSERT ON count ") + endless);
  run_sql(std::string("CREATE TRIGGER on_update AFTER UPDATE ON count ") + endless);
  run_sql(
      "CREATE TRIGGER doubles AFTER INSERT ON count BEGIN "
      "INSERT INTO count VALUES (new.musicname, 100); END");
  EXPECT_TRUE(record_play("Song"));
  EXPECT_TRUE(record_play("Song"));
  EXPECT_EQ(tallies(), (std::vector<Tally>{{"Song", 2}}));
}

// Every failure gives false with its one line, commits nothing, and the next record works.
TEST_F(CountStore, EveryFailureGivesFalseAndTheNextRecordWorks) {
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* reason;
  };
  const Case cases[] = {
      {"a named pipe", [] { ASSERT_EQ(::mkfifo(kStore, 0666), 0); },
       "not a regular file but a named pipe"},
      {"a view named count",
       [] {
         write_file(kStore, "");
         run_sql("CREATE VIEW count AS SELECT 'Song' AS musicname, 1 AS count");
       },
       "view count already exists"},
      {"a directory", [] { make_directories(kStore); }, "not a regular file but a directory"},
      {"a generated column",
       [] {
         create_count_store();
         run_sql("ALTER TABLE count ADD COLUMN spin AS (printf('%.*c', 2147483647, 'x'))");
       },
       "table count has a generated column"},
      {"a CHECK constraint",
       [] {
         write_file(kStore, "");
         run_sql("CREATE TABLE count (musicname TEXT, count INTEGER CHECK (printf('%.*c', "
                 "2147483647, 'x') IS NULL))");
       },
       "table count has a CHECK constraint"},
      {"an index on an expression",
       [] {
         create_count_store();
         run_sql("CREATE INDEX spin ON count (printf('%.*c', 2147483647, musicname))");
       },
       "table count has an index on an expression"},
      {"a partial index",
       [] {
         create_count_store();
         run_sql("CREATE INDEX spin ON count (musicname) WHERE printf('%.*c', 2147483647, 'x') "
                 "IS NULL");
       },
       "table count has a partial index"},
      {"a virtual table",
       [] {
         write_file(kStore, "");
         run_sql("CREATE VIRTUAL TABLE count USING fts5(musicname, plays)");
       },
       "table count is a virtual table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(kStore);
    c.make();
    test::ConsoleCapture console;
    EXPECT_FALSE(record_play("Song"));
    EXPECT_EQ(console.printed(),
              std::string("Could not record the play of Song: ") + c.reason + "\n");
  }
  std::filesystem::remove_all(kStore);
  EXPECT_TRUE(record_play("Song"));
  EXPECT_EQ(tallies(), (std::vector<Tally>{{"Song", 1}}));
}

TEST_F(CountStore, LockHeldPastTheBusyTimeOutFails) {
  create_count_store();
  OpenedDatabase other = open_database(kStore, SQLITE_OPEN_READWRITE);
  ASSERT_FALSE(execute(other.connection.get(), "BEGIN EXCLUSIVE"));
  test::ConsoleCapture console;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(record_play("Song"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
  EXPECT_EQ(console.printed(), "Could not record the play of Song: database is locked\n");
  ASSERT_FALSE(execute(other.connection.get(), "ROLLBACK"));
  EXPECT_TRUE(record_play("Song"));
  EXPECT_EQ(tallies(), (std::vector<Tally>{{"Song", 1}}));
}

}  // namespace
}  // namespace marlune
