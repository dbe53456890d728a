// Hostile catalogue publishers against the real service: a gzip and a brotli bomb that begin
// like a database and decode to a gigabyte, and an HTML page with status 200. Each is a failed
// download (its message, exit status 1, nothing left behind) with the service's memory under one
// fixed figure. A link planted at the download's temporary file is removed, never written
// through. The publisher is at the named host of the service's build for the tests, which needs
// root in the sandbox; without it the tests are skipped.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bounds.hpp"
#include "net/wire.hpp"
#include "support/fault_world.hpp"
#include "support/sandbox_fs.hpp"

namespace marlune::test {
namespace {

using Lines = std::vector<std::string>;
using Coding = ScriptedResponse::Coding;

constexpr std::int64_t kGibibyte = std::int64_t{1} << 30;
const std::string kSqliteHeader("SQLite format 3\0", 16);
const std::string kDownload = std::string(kCatalogue) + ".download";

// A gibibyte that begins like a database, coded as it is sent.
ScriptedResponse bomb(Coding coding) {
  ScriptedResponse answer{200, {}, kSqliteHeader};
  answer.generated = ScriptedResponse::Generated{kGibibyte, {coding}};
  return answer;
}

class CatalogueBounds : public FaultTest {
 protected:
  // Serves `answer` as the catalogue, which the phone lacks; false when the sandbox gives no
  // local publisher.
  bool publish(const ScriptedResponse& answer) {
    std::filesystem::remove(kCatalogue);
    if (!publish_catalogue("")) return false;
    publisher_->set_script({{wire::kCataloguePath, {answer}}});
    return true;
  }

  // Runs the service to its failed download; gives its peak memory.
  long failed_download_peak() {
    RunningService& service = start_service(service_copy(MARLUNE_NAMED_HOST_BINARY));
    play("Song A");
    const long peak = peak_rss_kib_until_exit(service.pid(), kPlayLimit);
    EXPECT_EQ(wait_for_exit(kPlayLimit), 1);
    EXPECT_EQ(service.lines(), Lines{kNoDownload});
    EXPECT_FALSE(exists(kCatalogue));
    EXPECT_FALSE(exists(kDownload));
    return peak;
  }
};

TEST_F(CatalogueBounds, GzipBombPastTheLimitFailsWithMemoryFlat) {
  if (!publish(bomb(Coding::kGzip))) GTEST_SKIP() << "no local publisher";
  expect_peak_rss_bounded(failed_download_peak());
  EXPECT_NE(service_->errors().find("the answer passed its limit of"), std::string::npos)
      << service_->errors();
}

TEST_F(CatalogueBounds, BrotliBombPastTheLimitFailsWithMemoryFlat) {
  if (!publish(bomb(Coding::kBrotli))) GTEST_SKIP() << "no local publisher";
  expect_peak_rss_bounded(failed_download_peak(), kBrotliWindowKib);
  EXPECT_NE(service_->errors().find("the answer passed its limit of"), std::string::npos)
      << service_->errors();
}

TEST_F(CatalogueBounds, HtmlPageWithStatus200IsAFailedDownload) {
  if (!publish({200, {{"Content-Type", "text/html"}}, "<html><body>Welcome</body></html>\n"})) {
    GTEST_SKIP() << "no local publisher";
  }
  failed_download_peak();
  EXPECT_NE(service_->errors().find("not an SQLite database"), std::string::npos)
      << service_->errors();
}

TEST_F(CatalogueBounds, LinkAtTheDownloadFileIsReplacedNotFollowed) {
  std::filesystem::remove(kCatalogue);
  write_catalogue("/tmp/published.db");
  const std::string published = read_file("/tmp/published.db");
  if (!publish_catalogue(published)) GTEST_SKIP() << "no local publisher";
  const std::string target = std::string(kWorkingDirectory) + "/precious.txt";
  write_file(target, "untouched");
  std::filesystem::create_symlink(target, kDownload);
  RunningService& service = start_service(service_copy(MARLUNE_NAMED_HOST_BINARY));
  play("Song A");
  ASSERT_TRUE(service.wait_for_line(kUnreachable, kPlayLimit));  // the walk after the download

  EXPECT_EQ(read_file(target), "untouched");
  EXPECT_EQ(read_file(kCatalogue), published);
  EXPECT_FALSE(std::filesystem::is_symlink(kCatalogue));
  EXPECT_FALSE(exists(kDownload));
  EXPECT_EQ(service.lines(), Lines{kUnreachable});
}

}  // namespace
}  // namespace marlune::test
