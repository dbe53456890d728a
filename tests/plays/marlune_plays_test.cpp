// marlune-plays driven from outside, as marlunectl and the module's page run it: real count.db
// files on the sandbox's shared storage, the program under the emulator in the phone build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "base/subprocess.hpp"
#include "support/sandbox_fs.hpp"
#include "support/service_run.hpp"
#include "support/sql_files.hpp"

namespace marlune {
namespace {

using marlune::test::exists;
using marlune::test::make_directories;
using marlune::test::reset_android_roots;
using marlune::test::write_file;

constexpr const char* kStore = "/sdcard/marlune/count.db";

struct PlaysRun {
  int exit_status = -1;
  std::string output;  // standard output and standard error together
};

PlaysRun run_plays(const std::vector<std::string>& arguments = {}) {
  std::vector<std::string> command = {"sh", "-c", "exec \"$@\" 2>&1", "sh"};
  for (std::string& part : test::marlune_command(arguments, MARLUNE_PLAYS_BINARY)) {
    command.push_back(std::move(part));
  }
  const CapturedRun run = run_captured(command, std::chrono::seconds(30));
  EXPECT_EQ(run.outcome, CapturedRun::Outcome::kExited) << run.failure;
  return {run.exit_status, run.output};
}

void make_store(const std::string& rows_sql) {
  make_directories("/sdcard/marlune");
  std::vector<std::string> statements = {test::kCountTable};
  if (!rows_sql.empty()) statements.push_back(rows_sql);
  test::run_sql(kStore, statements);
}

class MarlunePlays : public ::testing::Test {
 protected:
  void SetUp() override { reset_android_roots(); }
  void TearDown() override { reset_android_roots(); }
};

TEST_F(MarlunePlays, PrintsAlignedTalliesMostPlayedFirst) {
  make_store(
      "INSERT INTO count VALUES ('Clair de Lune, Debussy, Suite', 12), (NULL, 40),"
      " ('Gymnopédie No. 1, Satie, Music', 3), ('Clair de Lune, Debussy, Suite', 12),"
      " ('Tab\there', 123456);");
  const PlaysRun run = run_plays();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output,
            " Plays  Song\n"
            "123456  Tab\\there\n"
            "    12  Clair de Lune, Debussy, Suite\n"
            "     3  Gymnopédie No. 1, Satie, Music\n");
}

TEST_F(MarlunePlays, PrintsJsonWithJson) {
  make_store("INSERT INTO count VALUES ('Song \"A\"', 2), ('Ünï', 5), (NULL, 1);");
  const PlaysRun run = run_plays({"--json"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output,
            "[{\"name\": \"\\u00dcn\\u00ef\", \"plays\": 5}, "
            "{\"name\": \"Song \\\"A\\\"\", \"plays\": 2}]\n");
}

TEST_F(MarlunePlays, AnEmptyTableIsNoPlaysYet) {
  make_store("");
  EXPECT_EQ(run_plays().output, "No plays recorded yet.\n");
  const PlaysRun json = run_plays({"--json"});
  EXPECT_EQ(json.exit_status, 0);
  EXPECT_EQ(json.output, "[]\n");
}

TEST_F(MarlunePlays, WithoutAStoreItSaysSoAndEndsWithStatusOne) {
  struct Case {
    const char* what;
    void (*prepare)();
    std::string message;
  };
  const Case cases[] = {
      {"no working directory", [] { make_directories("/sdcard"); },
       "marlune: no plays recorded yet: there is no working directory marlune on shared storage "
       "(the service makes it at its first start)\n"},
      {"no count.db", [] { make_directories("/sdcard/marlune"); },
       "marlune: no plays recorded yet: there is no /sdcard/marlune/count.db (the service makes "
       "it at its first start)\n"},
      {"not a store",
       [] {
         make_directories("/sdcard/marlune");
         write_file(kStore, "");
       },
       "marlune: cannot read the plays in /sdcard/marlune/count.db: no such table: count\n"},
  };
  for (const Case& c : cases) {
    reset_android_roots();
    c.prepare();
    const PlaysRun run = run_plays();
    EXPECT_EQ(run.exit_status, 1) << c.what;
    EXPECT_EQ(run.output, c.message) << c.what;
  }
  EXPECT_FALSE(exists("/sdcard/marlune/count.db.journal"));
}

// Regression: marlune-plays opened count.db as a trusted file, so a view over an endless query
// spun for ever, a named pipe blocked the open, and a huge store was read whole into memory.
// Each store other apps can leave now fails at once with its reason, and changes nothing.
TEST_F(MarlunePlays, StoresOfOtherAppsFailSoonWithTheirReason) {
  const std::string counting_to =
      "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < ";
  const auto rows_of = [&](const std::string& last, const std::string& name) {
    return counting_to + last + ") INSERT INTO count SELECT " + name + ", 1 FROM r";
  };
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string reason;
  };
  const Case cases[] = {
      {"a view over an endless recursive query",
       [] {
         test::run_sql(kStore, {"CREATE VIEW count AS WITH RECURSIVE r(n) AS (SELECT 1 UNION "
                                "ALL SELECT n + 1 FROM r) SELECT 'Song', n FROM r"});
       },
       "no such table: main.r"},
      {"a named pipe", [] { ASSERT_EQ(::mkfifo(kStore, 0666), 0); },
       "not a regular file but a named pipe"},
      {"more rows than a store holds",
       [&] {
         test::run_sql(kStore, {test::kCountTable, rows_of("524289", "'Song ' || n")});
       },
       "it holds more than 524288 rows"},
      {"rows past the memory bound",
       [&] {
         test::run_sql(kStore,
                       {test::kCountTable, rows_of("34", "n || printf('%.*c', 999000, 'x')")});
       },
       "its rows take more than 32 MiB"},
      {"a CHECK constraint",
       [] {
         test::run_sql(kStore, {"CREATE TABLE count (musicname TEXT, count INTEGER CHECK "
                                "(printf('%.*c', 2147483647, 'x') IS NULL))"});
       },
       "table count has a CHECK constraint"},
      {"a write cut off midway",
       [] {
         test::write_with_hot_journal(kStore,
                                      {test::kCountTable, "INSERT INTO count VALUES ('Song', 1)"},
                                      "UPDATE count SET count = 1000");
       },
       "a write to it was cut off, and only a writer can roll it back (a hot journal)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_android_roots();
    make_directories("/sdcard/marlune");
    c.plant();
    const std::string planted =
        std::filesystem::is_regular_file(kStore) ? test::read_file(kStore) : "";
    const PlaysRun run = run_plays();
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.output,
              "marlune: cannot read the plays in /sdcard/marlune/count.db: " + c.reason + "\n");
    if (!planted.empty()) {
      EXPECT_EQ(test::read_file(kStore), planted) << "it must change nothing";
    }
  }
  EXPECT_TRUE(exists(std::string(kStore) + "-journal")) << "the hot journal is the service's";
}

TEST_F(MarlunePlays, RefusesUnknownArguments) {
  make_store("");
  for (const auto& arguments :
       {std::vector<std::string>{"--jsn"}, std::vector<std::string>{"--json", "x"}}) {
    const PlaysRun run = run_plays(arguments);
    EXPECT_EQ(run.exit_status, 2) << arguments[0];
    EXPECT_EQ(run.output, "marlune: usage: marlune-plays [--json]\n");
  }
}

}  // namespace
}  // namespace marlune
