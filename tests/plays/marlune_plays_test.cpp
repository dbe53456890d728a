// marlune-plays driven from outside, as marlunectl and the module's page run it: real count.db
// files on the sandbox's shared storage and copies of them elsewhere, the program under the
// emulator in the phone build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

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
// Where a user leaves a count.db copied off the phone (adb's own place): outside the working
// directories, and seen by the program in the phone build's phone-like root too.
constexpr const char* kCopies = "/data/local/tmp/copied";
constexpr const char* kCopy = "/data/local/tmp/copied/count.db";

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

void make_store(const std::string& rows_sql, const std::string& path = kStore) {
  make_directories(std::filesystem::path(path).parent_path());
  std::vector<std::string> statements = {test::kCountTable};
  if (!rows_sql.empty()) statements.push_back(rows_sql);
  test::run_sql(path, statements);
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
       "marlune-plays: no plays recorded yet: there is no working directory marlune on shared "
       "storage "
       "(the service makes it at its first start)\n"},
      {"no count.db", [] { make_directories("/sdcard/marlune"); },
       "marlune-plays: no plays recorded yet: there is no /sdcard/marlune/count.db (the service "
       "makes "
       "it at its first start)\n"},
      {"not a store",
       [] {
         make_directories("/sdcard/marlune");
         write_file(kStore, "");
       },
       "marlune-plays: cannot read the plays in /sdcard/marlune/count.db: no such table: count\n"},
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
    // A copy of the same file, named on the command line, is refused alike.
    make_directories(kCopies);
    if (!planted.empty()) write_file(kCopy, planted);
    if (exists(std::string(kStore) + "-journal")) {
      std::filesystem::copy_file(std::string(kStore) + "-journal", std::string(kCopy) + "-journal");
    }
    if (std::filesystem::is_fifo(kStore)) {
      ASSERT_EQ(::mkfifo(kCopy, 0666), 0);
    }
    for (const auto& [arguments, store] :
         {std::pair<std::vector<std::string>, std::string>{{}, kStore}, {{kCopies}, kCopy}}) {
      const PlaysRun run = run_plays(arguments);
      EXPECT_EQ(run.exit_status, 1) << store;
      EXPECT_EQ(run.output,
                "marlune-plays: cannot read the plays in " + store + ": " + c.reason + "\n");
      if (!planted.empty()) {
        EXPECT_EQ(test::read_file(store), planted) << store << " must not change";
      }
    }
  }
  EXPECT_TRUE(exists(std::string(kStore) + "-journal")) << "the hot journal is the service's";
}

TEST_F(MarlunePlays, ReadsACopiedStoreNamedOnTheCommandLine) {
  make_store("INSERT INTO count VALUES ('On the phone', 1);");
  make_store("INSERT INTO count VALUES ('Copied', 7), ('Also copied', 2);", kCopy);
  std::filesystem::create_directory_symlink(kCopies, "/data/local/tmp/link");
  const std::string text =
      "Plays  Song\n"
      "    7  Copied\n"
      "    2  Also copied\n";
  const std::string json =
      "[{\"name\": \"Copied\", \"plays\": 7}, {\"name\": \"Also copied\", \"plays\": 2}]\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string output;
  };
  const Case cases[] = {
      {{kCopy}, text},
      {{kCopies}, text},
      {{std::string(kCopies) + "/"}, text},
      {{"/data/local/tmp/link"}, text},
      {{"--json", kCopies}, json},
      {{kCopy, "--json"}, json},
  };
  for (const Case& c : cases) {
    const PlaysRun run = run_plays(c.arguments);
    EXPECT_EQ(run.exit_status, 0) << c.arguments[0];
    EXPECT_EQ(run.output, c.output) << c.arguments[0];
  }
  EXPECT_FALSE(exists(std::string(kCopy) + "-journal"));
}

TEST_F(MarlunePlays, ANamedStoreThatIsNotThereIsStatusOne) {
  make_store("INSERT INTO count VALUES ('On the phone', 1);");
  make_directories(kCopies);
  const struct {
    std::string argument;
    std::string message;
  } cases[] = {
      {kCopies, "marlune-plays: there is no /data/local/tmp/copied/count.db\n"},
      {"/data/local/tmp/nothing.db", "marlune-plays: there is no /data/local/tmp/nothing.db\n"},
  };
  for (const auto& c : cases) {
    const PlaysRun run = run_plays({c.argument});
    EXPECT_EQ(run.exit_status, 1) << c.argument;
    EXPECT_EQ(run.output, c.message) << "the service's own store is no stand-in";
  }
  EXPECT_FALSE(exists("/data/local/tmp/nothing.db"));
}

TEST_F(MarlunePlays, HelpGoesToStandardOutputWithStatusZero) {
  for (const auto& arguments :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--json", "-h"}, {"--bad", "--help"}}) {
    const PlaysRun run = run_plays(arguments);
    EXPECT_EQ(run.exit_status, 0) << arguments[0];
    EXPECT_EQ(run.output.rfind("usage: marlune-plays [--json] [PATH]\nPrints the play tallies", 0),
              0U)
        << run.output;
  }
}

TEST_F(MarlunePlays, RefusesUnknownArguments) {
  make_store("");
  for (const auto& arguments : {std::vector<std::string>{"--jsn"},
                                {"--json", "--json"},
                                {"-j"},
                                {""},
                                {kCopies, kCopy},
                                {"--json", kCopies, kCopy}}) {
    const PlaysRun run = run_plays(arguments);
    EXPECT_EQ(run.exit_status, 2) << arguments[0];
    EXPECT_EQ(run.output, "marlune-plays: usage: marlune-plays [--json] [PATH]\n");
  }
}

}  // namespace
}  // namespace marlune
