// marlune-plays driven from outside, as marlunectl and the module's page run it: real count.db
// files on the sandbox's shared storage, the program under the emulator in the phone build.
#include <gtest/gtest.h>

#include <chrono>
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
