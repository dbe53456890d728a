// marlune-refresh driven from outside, as `marlunectl catalogue refresh` runs it: built with the
// tests' named host, pointed at the tests' publisher on 127.0.0.1 over TLS, or with the other
// catalogue choices, and the old music.db of the simulated phone, which only a good catalogue may
// replace.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "net/wire.hpp"
#include "support/companion_run.hpp"
#include "support/fault_world.hpp"
#include "support/sandbox_fs.hpp"
#include "support/sql_files.hpp"

namespace marlune::test {
namespace {

namespace fs = std::filesystem;

const std::string kDownload = std::string(kCatalogue) + ".download";

class MarluneRefresh : public FaultTest {
 protected:
  // Publishes `body` (200) at `port` and puts `binary` as marlune-refresh beside the service
  // copy that trusts the publisher; false when the sandbox does not allow it.
  bool publish(const std::string& body,
               const std::string& binary = MARLUNE_NAMED_HOST_REFRESH_BINARY,
               int port = kHttpsPort) {
    if (!publish_catalogue(body, port)) return false;
    refresh_ = fs::path(service_copy()).parent_path() / "marlune-refresh";
    fs::copy_file(binary, refresh_, fs::copy_options::overwrite_existing);
    fs::permissions(refresh_, fs::perms::owner_all);
    return true;
  }

  CompanionRun run_refresh() { return run_companion(refresh_.string(), {}); }

  void TearDown() override {
    ::unsetenv("MSSERVER");
    FaultTest::TearDown();
  }

  fs::path refresh_;
};

ScriptedResponse answer(int status, const std::string& body) {
  ScriptedResponse response;
  response.status = status;
  response.body = body;
  return response;
}

std::string catalogue_of(const std::vector<std::string>& rows) {
  return database_bytes(catalogue_statements(rows));
}

const std::string kNewCatalogue =
    catalogue_of({"('Song N', 'video-N', 'f', 'p', 'New Artist', NULL, 'Title N')",
                  "('Song O', 'video-O', 'f', 'p', 'New Artist', 'New', 'Title O')"});

TEST_F(MarluneRefresh, AGoodCatalogueReplacesTheOldOne) {
  if (!publish(kNewCatalogue)) GTEST_SKIP() << "the sandbox gives no right to publish";
  const CompanionRun run = run_refresh();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, "Catalogue refreshed: 2 songs\n");
  EXPECT_EQ(read_file(kCatalogue), kNewCatalogue);
  EXPECT_FALSE(exists(kDownload));
  ASSERT_EQ(publisher_->requests().size(), 1U);
  EXPECT_EQ(publisher_->requests()[0].target, wire::kCataloguePath);
}

TEST_F(MarluneRefresh, AnythingButAGoodCatalogueLeavesTheOldFileAsItWas) {
  if (!publish("")) GTEST_SKIP() << "the sandbox gives no right to publish";
  const std::string old = read_file(kCatalogue);
  struct Case {
    const char* what;
    ScriptedResponse answer;
    std::string reason;
  };
  const Case cases[] = {
      {"an error page", answer(200, "<html>Not here</html>"),
       "the answer is not an SQLite database"},
      {"a catalogue with an error status", answer(404, kNewCatalogue),
       "the publisher answered with status 404"},
      {"an empty answer", answer(200, ""), "the answer is not an SQLite database"},
      {"a database without the table music",
       answer(200, database_bytes({"CREATE TABLE songs (name TEXT)"})),
       "the new file cannot be loaded: no such table: music"},
      {"a table music of five columns",
       answer(200, database_bytes({"CREATE TABLE music (a TEXT, b TEXT, c TEXT, d TEXT, e TEXT)"})),
       "the new file cannot be loaded: table music has 5 columns, fewer than 7"},
      {"a view named music, as other apps can plant",
       answer(200, database_bytes({"CREATE VIEW music AS SELECT 1, 2, 3, 4, 5, 6, 7"})),
       "the new file cannot be loaded: access to view \"music\" prohibited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    publisher_->set_script({{wire::kCataloguePath, {c.answer}}});
    const CompanionRun run = run_refresh();
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.output, "Catalogue not refreshed: " + c.reason + "\n");
    EXPECT_EQ(read_file(kCatalogue), old);
    EXPECT_FALSE(exists(kDownload));
  }
}

TEST_F(MarluneRefresh, APublisherOutOfReachLeavesTheOldFileAsItWas) {
  if (!publish(kNewCatalogue)) GTEST_SKIP() << "the sandbox gives no right to publish";
  publisher_.reset();
  const std::string old = read_file(kCatalogue);
  const CompanionRun run = run_refresh();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.output.rfind("Catalogue not refreshed: ", 0), 0U) << run.output;
  EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << "one line: " << run.output;
  EXPECT_EQ(read_file(kCatalogue), old);
  EXPECT_FALSE(exists(kDownload));
}

TEST_F(MarluneRefresh, MakesNoWorkingDirectory) {
  if (!publish(kNewCatalogue)) GTEST_SKIP() << "the sandbox gives no right to publish";
  earlier_tally_kept_ = false;
  reset_android_roots();
  make_directories("/sdcard");
  const CompanionRun run = run_refresh();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.output,
            "Catalogue not refreshed: there is no working directory marlune on shared storage (the "
            "service makes it at its first start)\n");
  EXPECT_FALSE(exists(kWorkingDirectory));
  EXPECT_TRUE(publisher_->requests().empty());
}

// The status server's build downloads from MSSERVER, over https only; a by-hand build from
// nowhere. The publisher serves a new catalogue at every URL.
TEST_F(MarluneRefresh, EachCatalogueChoiceRefreshesFromItsSourceOnly) {
  if (!publish(kNewCatalogue, MARLUNE_STATUS_SERVER_REFRESH_BINARY, 0)) {
    GTEST_SKIP() << "the sandbox gives no right to publish";
  }
  const std::string old = read_file(kCatalogue);
  const std::string at_named_host =
      "https://" + std::string(kNamedHost) + ":" + std::to_string(publisher_->port());
  const TestHttpServer plain;
  struct Case {
    const char* what;
    const char* binary;
    std::optional<std::string> msserver;  // none: unset
    std::string output;                   // the line printed; "" for a refresh
  };
  const Case cases[] = {
      {"plain http", MARLUNE_STATUS_SERVER_REFRESH_BINARY,
       "http://user:pa55word@" + plain.base_url().substr(std::string("http://").size()),
       "the status server is plain http://, and the catalogue comes over https only; put "
       "music.db in place by hand"},
      {"no MSSERVER", MARLUNE_STATUS_SERVER_REFRESH_BINARY, std::nullopt, "MSSERVER is not set"},
      {"MSSERVER without a host", MARLUNE_STATUS_SERVER_REFRESH_BINARY, "https://",
       "MSSERVER is not an absolute http or https URL"},
      {"a by-hand build", MARLUNE_BY_HAND_REFRESH_BINARY, at_named_host,
       "this build takes music.db put in place by hand"},
      {"https, with a path", MARLUNE_STATUS_SERVER_REFRESH_BINARY, at_named_host + "/status", ""},
  };
  publisher_->set_script({{"*", {answer(200, kNewCatalogue)}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::copy_file(c.binary, refresh_, fs::copy_options::overwrite_existing);
    if (c.msserver) {
      ::setenv("MSSERVER", c.msserver->c_str(), 1);
    } else {
      ::unsetenv("MSSERVER");
    }
    const CompanionRun run = run_refresh();
    if (c.output.empty()) {
      EXPECT_EQ(run.exit_status, 0);
      EXPECT_EQ(run.output, "Catalogue refreshed: 2 songs\n");
      continue;
    }
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.output, "Catalogue not refreshed: " + c.output + "\n");
    EXPECT_EQ(read_file(kCatalogue), old);
    EXPECT_TRUE(publisher_->requests().empty());
    EXPECT_TRUE(plain.requests().empty());
  }
  ASSERT_EQ(publisher_->requests().size(), 1U);
  EXPECT_EQ(publisher_->requests()[0].target, std::string("/status") + wire::kCataloguePath);
  EXPECT_EQ(read_file(kCatalogue), kNewCatalogue);
}

TEST_F(MarluneRefresh, HelpAndUnknownArguments) {
  for (const char* asking : {"--help", "-h"}) {
    const CompanionRun help = run_companion(MARLUNE_REFRESH_BINARY, {asking});
    EXPECT_EQ(help.exit_status, 0) << asking;
    EXPECT_EQ(help.output.rfind("usage: marlune-refresh\n", 0), 0U) << help.output;
    EXPECT_EQ(help.errors, "") << asking;
  }
  const CompanionRun unknown = run_companion(MARLUNE_REFRESH_BINARY, {"now"});
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_EQ(unknown.errors, "marlune-refresh: usage: marlune-refresh\n");
}

}  // namespace
}  // namespace marlune::test
