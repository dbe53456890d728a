// count.db failing under the real service: locked by another process for longer than the busy
// time-out while a play is recorded, and removed while the service runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "storage/sqlite.hpp"
#include "support/fault_world.hpp"

namespace marlune::test {
namespace {

using Lines = std::vector<std::string>;

class StoreFaults : public FaultTest {};

TEST_F(StoreFaults, LockedPastTheBusyTimeOutIsOneLineAndTheNextPlayIsRecorded) {
  RunningService& service = start_service();
  OpenedDatabase other = open_database(kStore, SQLITE_OPEN_READWRITE);
  ASSERT_FALSE(execute(other.connection.get(), "BEGIN EXCLUSIVE"));
  play("Song A");
  const std::string refused = "Could not record the play of Song A: database is locked";
  ASSERT_TRUE(service.wait_for_line(refused, kPlayLimit));
  ASSERT_FALSE(execute(other.connection.get(), "ROLLBACK"));
  other.connection.reset();
  change_song_during_pause("Song B");
  ASSERT_TRUE(service.wait_for_line(play_line("Song B"), kPlayLimit));

  const Lines lines = service.lines();
  EXPECT_EQ(count_of(lines, refused), 1);
  EXPECT_EQ(count_of(lines, kUnreachable), static_cast<int>(lines.size()) - 2);
  EXPECT_EQ(lines.back(), play_line("Song B"));
  EXPECT_EQ(tallies(), (std::vector<Tally>{{"Earlier Song", 7}, {"Song B", 1}}));
}

TEST_F(StoreFaults, RemovedWhileRunningTheNextPlayGoesIntoANewTable) {
  earlier_tally_kept_ = false;
  RunningService& service = start_service();
  play("Song A");
  ASSERT_TRUE(service.wait_for_line(kUnreachable, kPlayLimit));
  std::filesystem::remove(kStore);
  ASSERT_TRUE(service.wait_for_line(play_line("Song A"), kPlayLimit));

  const Lines lines = service.lines();
  EXPECT_EQ(count_of(lines, kUnreachable), static_cast<int>(lines.size()) - 1);
  EXPECT_EQ(lines.back(), play_line("Song A"));
  EXPECT_EQ(integrity_of(), "ok");
  EXPECT_EQ(tallies(), (std::vector<Tally>{{"Song A", 1}}));
}

}  // namespace
}  // namespace marlune::test
