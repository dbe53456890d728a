// Where the real service takes a missing music.db from, by the build's catalogue choice: the
// build for the status server downloads it from the server that MSSERVER names, over https only,
// through the phone's resolver, and reports there; a plain http:// or missing MSSERVER, or a
// build for music.db by hand, tries no download and ends after its reason.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "net/wire.hpp"
#include "support/fault_world.hpp"
#include "support/sandbox_fs.hpp"

namespace marlune::test {
namespace {

using Lines = std::vector<std::string>;


class CatalogueSources : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    write_catalogue("/tmp/published.db");
    published_ = read_file("/tmp/published.db");
    std::filesystem::remove(kCatalogue);
  }

  std::string published_;
};

TEST_F(CatalogueSources, StatusServerNamedInMsserverGivesTheCatalogueAndTakesTheReport) {
  if (!publish_catalogue(published_, 0)) GTEST_SKIP() << "no local publisher";
  Script script = accepting_script();
  script[wire::kCataloguePath] = {{200, {}, published_}};
  publisher_->set_script(script);
  const std::string server =
      "https://" + std::string(kNamedHost) + ":" + std::to_string(publisher_->port());
  ::setenv("MSSERVER", server.c_str(), 1);
  RunningService& service = start_service(service_copy(MARLUNE_STATUS_SERVER_BINARY));
  play("Song A");
  ASSERT_TRUE(service.wait_for_line("Data sent", kPlayLimit));

  EXPECT_EQ(service.lines(), (Lines{"Verification success", "Data sent"}));
  EXPECT_EQ(read_file(kCatalogue), published_);
  std::vector<std::string> exchanges;
  for (const RecordedRequest& request : publisher_->requests()) {
    exchanges.push_back(request.method + " " + request.target);
  }
  EXPECT_EQ(exchanges,
            (Lines{"GET /assets/marlune/music.db", "POST /verifykey", "POST /musicstatus.html"}));
}

TEST_F(CatalogueSources, NoHttpsStatusServerOrAByHandBuildEndsWithoutADownload) {
  TestHttpServer server;  // would serve the catalogue to anyone who asked
  server.set_script({{wire::kCataloguePath, {{200, {}, published_}}}});
  const std::string host = server.base_url().substr(std::string("http://").size());
  struct Case {
    const char* what;
    const char* binary;
    std::optional<std::string> msserver;  // none: unset
    std::string reason;
  };
  const Case cases[] = {
      {"plain http, with user-info", MARLUNE_STATUS_SERVER_BINARY, "http://user:pa55word@" + host,
       "the status server is plain http://, and the catalogue comes over https only; put "
       "music.db in place by hand"},
      {"no MSSERVER", MARLUNE_STATUS_SERVER_BINARY, std::nullopt, "MSSERVER is not set"},
      {"a by-hand build", MARLUNE_BY_HAND_BINARY, "https://user:pa55word@127.0.0.1:1",
       "this build takes music.db put in place by hand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.msserver) {
      ::setenv("MSSERVER", c.msserver->c_str(), 1);
    } else {
      ::unsetenv("MSSERVER");
    }
    RunningService& service = start_service(c.binary);
    play("Song A");
    EXPECT_EQ(wait_for_exit(kPlayLimit), 1);
    EXPECT_EQ(service.lines(), Lines{kNoDownload});
    EXPECT_EQ(service.errors(), "marlune: no catalogue download: " + c.reason + "\n");
    EXPECT_FALSE(exists(kCatalogue));
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace marlune::test
