// No play lost and no end of the service under the real binary: a lock on count.db held past
// the busy time-out for exactly one play, and standard output closed by its reader.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "storage/sqlite.hpp"
#include "support/eventually.hpp"
#include "support/fault_world.hpp"
#include "support/hostile_world.hpp"
#include "support/sandbox_fs.hpp"

namespace marlune::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Generous figures: a cycle lasts its 5-second pause and three dumps; a record that meets the
// lock waits out the 5-second busy time-out on top.
constexpr auto kCycleAtMost = 15s;
constexpr auto kLockedCycleAtMost = 25s;
constexpr std::size_t kOrdinaryPeak = 16 * kMebibyte;

const std::vector<Tally> kOnePlayOfA = {{"Earlier Song", 7}, {"Song A", 1}};

class PlayKept : public FaultTest {};

TEST_F(PlayKept, LockHeldPastTheBusyTimeOutForOnePlayIsRecordedOneCycleLaterOnce) {
  RunningService& service = start_service();
  LineWatch watch(service);
  OpenedDatabase other = open_database(kStore, SQLITE_OPEN_READWRITE);
  ASSERT_FALSE(execute(other.connection.get(), "BEGIN EXCLUSIVE"));
  play("Song A");
  const std::string refused = "Could not record the play of Song A: database is locked";
  ASSERT_TRUE(watch.wait_for(refused, kPlayLimit));
  ASSERT_FALSE(execute(other.connection.get(), "ROLLBACK"));
  other.connection.reset();
  ASSERT_TRUE(watch.wait_for(play_line("Song A"), kPlayLimit));
  std::this_thread::sleep_for(6s);  // one more cycle, which must record nothing
  expect_peak_memory_below(service.pid(), kOrdinaryPeak);

  Lines expected(9, kUnreachable);  // one at each stable cycle from the third to the eleventh
  expected.push_back(refused);
  expected.push_back(play_line("Song A"));
  EXPECT_EQ(service.lines(), expected);
  EXPECT_LT(noted("locked cycle", watch.arrival_of(refused) - watch.arrival_of(kUnreachable, 9)),
            kLockedCycleAtMost);
  EXPECT_LT(noted("from the refusal to the play",
                  watch.arrival_of(play_line("Song A")) - watch.arrival_of(refused)),
            kCycleAtMost);
  EXPECT_EQ(tallies(), kOnePlayOfA);
  // The Magisk log line comes just after the play line.
  EXPECT_EQ(read_file_once_it_is(kMagiskLog, "Song A has been played.\n", 10s),
            "Song A has been played.\n");
}

TEST_F(PlayKept, StandardOutputClosedByItsReaderTheServiceGoesOnAndThePlayIsRecorded) {
  ServiceOnPipe service;
  play("Song A");
  ASSERT_EQ(service.first_line(kPlayLimit), kUnreachable);
  service.close_reader();
  const auto closed = std::chrono::steady_clock::now();
  const std::string logged = "Song A has been played.\n";
  wait_until([&] { return !service.running() || read_file(kMagiskLog) == logged; }, kPlayLimit,
             100ms);
  // Nine more stable cycles, each writing a line that no one reads.
  EXPECT_LT(noted("from the closed reader to the play", std::chrono::steady_clock::now() - closed),
            9 * kCycleAtMost);
  EXPECT_TRUE(service.running()) << "wait status " << service.wait_status();
  expect_peak_memory_below(service.pid(), kOrdinaryPeak);
  EXPECT_EQ(read_file(kMagiskLog), logged);
  EXPECT_EQ(tallies(), kOnePlayOfA);
}

}  // namespace
}  // namespace marlune::test
