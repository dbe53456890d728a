// The catalogue and its directory failing under the real service: music.db replaced by a file
// that is no database, the storage filling up during the download, and the working directory
// removed. The download goes to a local publisher at the named host of the service's build for
// the tests, which the tests make name 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "support/fault_world.hpp"
#include "support/sandbox_fs.hpp"
#include "support/untrusted_world.hpp"

namespace marlune::test {
namespace {

using Lines = std::vector<std::string>;

class CatalogueFaults : public FaultTest {};

TEST_F(CatalogueFaults, BrokenFileIsOneLinePerRunOfFailuresThenRecognitionResumes) {
  RunningService& service = start_service();
  play("Song A");
  ASSERT_TRUE(service.wait_for_line(kUnreachable, kPlayLimit));
  const std::string good = read_file(kCatalogue);
  replace_file(kCatalogue, "<html><body>503 Service Unavailable</body></html>\n");
  const std::string broken = "Could not load the catalogue: file is not a database";
  const std::string reason = "file is not a database";
  ASSERT_TRUE(service.wait_for_line(broken, kPlayLimit));
  ASSERT_TRUE(wait_until([&] { return errors_holding(service, reason) >= 2; }, kPlayLimit));
  replace_file(kCatalogue, good);
  ASSERT_TRUE(service.wait_for_line(play_line("Song A"), kPlayLimit));

  // Stable cycles 3 to 11 walk the catalogue; the twelfth records. A good walk prints one line,
  // the broken ones one line for their run, and each its reason on standard error.
  const Lines lines = service.lines();
  const int broken_walks = errors_holding(service, reason);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(11 - broken_walks));
  EXPECT_EQ(lines.back(), play_line("Song A"));
  EXPECT_EQ(count_of(lines, broken), 1);
  EXPECT_EQ(count_of(lines, kUnreachable), 9 - broken_walks);
}

// Regression: a walk that failed when the play was due let the count pass it, and the play was
// never recorded. Walks fail from the first on, past the count of a play, then the file is good.
TEST_F(CatalogueFaults, PlayDueWhileTheCatalogueCannotBeLoadedIsRecordedOnceItLoads) {
  const std::string good = read_file(kCatalogue);
  replace_file(kCatalogue, "<html><body>503 Service Unavailable</body></html>\n");
  RunningService& service = start_service();
  play("Song A");
  // Stable cycles 3 to 12 walk, the twelfth when the play is due; one more walk after it.
  const std::string reason = "file is not a database";
  ASSERT_TRUE(wait_until([&] { return errors_holding(service, reason) >= 11; }, kPlayLimit));
  replace_file(kCatalogue, good);
  ASSERT_TRUE(service.wait_for_line(play_line("Song A"), kPlayLimit));

  EXPECT_EQ(service.lines(),
            (Lines{"Could not load the catalogue: file is not a database", play_line("Song A")}));
  const std::vector<Tally> rows = tallies();
  EXPECT_NE(std::find(rows.begin(), rows.end(), Tally{"Song A", 1}), rows.end())
      << ::testing::PrintToString(rows);
}

TEST_F(CatalogueFaults, StorageFullDuringTheDownloadLeavesNoFileAndEndsWithStatusOne) {
  if (!mount_small_tmpfs("/sdcard", "64k")) GTEST_SKIP() << "the sandbox may not mount";
  prepare_working_directory(false);
  if (!publish_catalogue(std::string(1 << 20, 'x'))) GTEST_SKIP() << "no local publisher";
  RunningService& service = start_service(service_copy(MARLUNE_NAMED_HOST_BINARY));
  play("Song A");

  EXPECT_EQ(wait_for_exit(kPlayLimit), 1);
  EXPECT_EQ(service.lines(), Lines{kNoDownload});
  EXPECT_EQ(publisher_->requests().size(), 1u);  // the body came; the storage refused it
  EXPECT_FALSE(exists(kCatalogue));
  EXPECT_FALSE(exists(std::string(kCatalogue) + ".download"));
}

TEST_F(CatalogueFaults, WorkingDirectoryRemovedIsMadeAgainAndTheServiceGoesOn) {
  earlier_tally_kept_ = false;
  const std::string published = read_file(kCatalogue);
  if (!publish_catalogue(published)) GTEST_SKIP() << "no local publisher";
  TestHttpServer status_server;
  status_server.set_script(accepting_script());
  ::setenv("MSSERVER", status_server.base_url().c_str(), 1);
  RunningService& service = start_service(service_copy(MARLUNE_NAMED_HOST_BINARY));
  play("Song A");
  ASSERT_TRUE(service.wait_for_line("Data sent", kPlayLimit));
  std::filesystem::remove_all(kWorkingDirectory);
  ASSERT_TRUE(service.wait_for_line(play_line("Song A"), kPlayLimit));
  change_song_during_pause("Song B");
  ASSERT_TRUE(service.wait_for_line("Key not exist", kPlayLimit));

  // The next walk made the directory again and downloaded the catalogue into it; the play went
  // into a new store; the key is the user's to put back, so reports stop.
  EXPECT_EQ(service.lines(), (Lines{"Verification success", "Data sent", "Path not found.",
                                    play_line("Song A"), "Key not exist"}));
  EXPECT_EQ(publisher_->requests().size(), 1u);
  EXPECT_EQ(read_file(kCatalogue), published);
  EXPECT_EQ(tallies(), (std::vector<Tally>{{"Song A", 1}}));
  EXPECT_EQ(integrity_of(), "ok");
}

}  // namespace
}  // namespace marlune::test
