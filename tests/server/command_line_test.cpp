// The owner's command line, run as the real binary: help and usage errors, users (a new key
// alone on one line, printed once), the catalogue's import, export and check, and database URLs
// that no store takes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/sandbox_fs.hpp"
#include "support/server_run.hpp"

namespace marlune::test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override { require_sandbox(); }
  ServerCommandRun run(const std::vector<std::string>& arguments) {
    return run_server_command(database_, arguments);
  }
  std::string database_ = fresh_server_database();
};

TEST_F(CommandLine, HelpAndVersionGoToStandardOutputAndUsageErrorsExitTwo) {
  const ServerCommandRun help = run({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_THAT(help.output, StartsWith("Usage: marlune-server [OPTION]... COMMAND"));
  const ServerCommandRun version = run({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_THAT(version.output, MatchesRegex("marlune-server [0-9.]+\n"));
  for (const std::vector<std::string>& wrong :
       {std::vector<std::string>{"frobnicate"}, {"user", "add", "two words"}}) {
    const ServerCommandRun refused = run(wrong);
    EXPECT_EQ(refused.exit_status, 2) << ::testing::PrintToString(wrong);
    EXPECT_EQ(refused.output, "") << ::testing::PrintToString(wrong);
    EXPECT_THAT(refused.errors,
                MatchesRegex("marlune-server: [^\n]+\nTry marlune-server --help[.]\n"))
        << ::testing::PrintToString(wrong);
  }
}

TEST_F(CommandLine, UsersAreAddedListedRevokedAndRotated) {
  const ServerCommandRun added = run({"user", "add", "ada"});
  EXPECT_EQ(added.exit_status, 0);
  EXPECT_THAT(added.output, MatchesRegex("[A-Za-z0-9_-]{43}\n"));
  const ServerCommandRun again = run({"user", "add", "ada"});
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_EQ(again.output, "");
  EXPECT_THAT(again.errors, HasSubstr("exists already"));

  const ServerCommandRun rotated = run({"user", "rotate", "ada"});
  EXPECT_EQ(rotated.exit_status, 0);
  EXPECT_THAT(rotated.output, MatchesRegex("[A-Za-z0-9_-]{43}\n"));
  EXPECT_NE(rotated.output, added.output);
  EXPECT_EQ(run({"user", "add", "bob.b-2_x"}).exit_status, 0);
  EXPECT_EQ(run({"user", "revoke", "bob.b-2_x"}).output, "revoked bob.b-2_x\n");
  EXPECT_THAT(
      run({"user", "list"}).output,
      MatchesRegex("ada\tactive\tadded [-0-9: ]+UTC\nbob.b-2_x\trevoked\tadded [-0-9: ]+UTC\n"));
  for (const char* verb : {"revoke", "rotate"}) {
    const ServerCommandRun missing = run({"user", verb, "nobody"});
    EXPECT_EQ(missing.exit_status, 1) << verb;
    EXPECT_EQ(missing.output, "") << verb;
  }
}

TEST_F(CommandLine, CatalogueIsImportedExportedAndChecked) {
  write_file("/tmp/shared.csv",
             "title,artist,album,name,videoid\n"
             "T,A,,first,v1\nT,A,Music,second,v2\nU,B,C,third,v3\n");
  const ServerCommandRun checked = run({"catalogue", "check", "/tmp/shared.csv"});
  EXPECT_EQ(checked.exit_status, 1);
  EXPECT_EQ(checked.output, "\"T, A, Music\" is the display name of 2 songs: first, second\n");

  const ServerCommandRun imported = run({"catalogue", "import", "/tmp/shared.csv"});
  EXPECT_EQ(imported.exit_status, 0);
  EXPECT_THAT(imported.output, HasSubstr("imported 3 songs: catalogue version 1\n"));
  EXPECT_EQ(run({"catalogue", "check"}).exit_status, 1);

  // An import that fails leaves the catalogue as it was.
  write_file("/tmp/broken.csv", "title,artist,album,name,videoid\nT,A,B,n\n");
  const ServerCommandRun broken = run({"catalogue", "import", "/tmp/broken.csv"});
  EXPECT_EQ(broken.exit_status, 1);
  EXPECT_THAT(broken.errors, HasSubstr("line 2: 4 fields where the header has 5"));
  EXPECT_EQ(run({"catalogue", "import", "/tmp/missing.csv"}).exit_status, 1);

  const ServerCommandRun csv = run({"catalogue", "export"});
  EXPECT_EQ(csv.output,
            "title,artist,album,name,videoid\r\nT,A,,first,v1\r\nT,A,Music,second,v2\r\n"
            "U,B,C,third,v3\r\n");
  const ServerCommandRun json = run({"catalogue", "export", "--json"});
  EXPECT_THAT(json.output, HasSubstr("{\"title\":\"T\",\"artist\":\"A\",\"album\":null,"
                                     "\"name\":\"first\",\"videoid\":\"v1\"}"));
  write_file("/tmp/exported.json", json.output);
  EXPECT_EQ(run({"catalogue", "import", "/tmp/exported.json"}).exit_status, 0);
  EXPECT_EQ(run({"catalogue", "export"}).output, csv.output);
  write_file("/tmp/clean.csv", "title,artist,album,name,videoid\nT,A,,one,v\n");
  const ServerCommandRun clean = run({"catalogue", "check", "/tmp/clean.csv"});
  EXPECT_EQ(clean.exit_status, 0);
  EXPECT_EQ(clean.output, "");
}

TEST_F(CommandLine, DatabaseUrlsNoStoreTakesFailClearly) {
  const struct {
    std::string url;
    std::string reason;
  } cases[] = {
      {"postgresql://marlune@localhost/marlune", "cannot connect to the database"},
      {"mysql://x", "neither sqlite:PATH nor postgresql://"},
      {"sqlite:/readonly/no/such/dir/x.db", "cannot open /readonly/no/such/dir/x.db"},
      {"sqlite:", "not a sqlite:PATH"},
  };
  for (const auto& c : cases) {
    const ServerCommandRun failed = run_server_command(c.url, {"user", "add", "ada"});
    EXPECT_EQ(failed.exit_status, 1) << c.url;
    EXPECT_THAT(failed.errors, HasSubstr(c.reason)) << c.url;
  }
}

// The commands that only read or change a store name the missing SQLite file and make none;
// the ones that fill a store make it.
TEST_F(CommandLine, OnlyCommandsThatFillAStoreMakeOne) {
  const std::vector<std::string> reading[] = {
      {"user", "list"},        {"user", "revoke", "ada"}, {"user", "rotate", "ada"},
      {"catalogue", "export"}, {"catalogue", "check"},
  };
  for (const std::vector<std::string>& command : reading) {
    const ServerCommandRun refused = run_server_command("sqlite:/tmp/absent.db", command);
    EXPECT_EQ(refused.exit_status, 1) << ::testing::PrintToString(command);
    EXPECT_THAT(refused.errors, HasSubstr("the store /tmp/absent.db does not exist"));
    EXPECT_FALSE(exists("/tmp/absent.db")) << ::testing::PrintToString(command);
  }
  write_file("/tmp/one.csv", "title,artist,album,name,videoid\nT,A,,one,v\n");
  const std::vector<std::string> filling[] = {{"user", "add", "ada"},
                                              {"catalogue", "import", "/tmp/one.csv"}};
  for (const std::vector<std::string>& command : filling) {
    const std::string database = fresh_server_database();
    EXPECT_EQ(run_server_command(database, command).exit_status, 0)
        << ::testing::PrintToString(command);
    EXPECT_TRUE(exists(database.substr(std::string("sqlite:").size())));
  }
}

// A server told everything by its configuration file and the environment: the file's listen and
// threads, the environment's database, and the command line's --threads over the file's.
TEST_F(CommandLine, ServeTakesItsOptionsFromTheConfigurationFileAndTheEnvironment) {
  write_file("/tmp/serve.conf",
             "# the test's server\nlisten = 127.0.0.1:0\nthreads = many\ncode-lifetime = 30\n");
  ::setenv("MARLUNE_SERVER_DATABASE", "sqlite:/tmp/from-environment.db", 1);
  TestMarluneServer server =
      TestMarluneServer::started_with({"--config", "/tmp/serve.conf", "serve", "--threads", "1"});
  ::unsetenv("MARLUNE_SERVER_DATABASE");
  EXPECT_EQ(fetch({server.url("/healthz")}).status, 200);
  EXPECT_TRUE(exists("/tmp/from-environment.db"));
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace marlune::test
