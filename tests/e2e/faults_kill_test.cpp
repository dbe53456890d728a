// A record cut off by SIGKILL at random moments, twenty times: count.db always passes its
// integrity check and the song's tally is either the value before the record or the one after.
// A recorded play takes a minute of real pauses in the service, so the records are made back
// to back by a small program over the service's own record_play. The song stands in many rows
// among many others, as another writer may leave it, so that each record rewrites many pages
// and a kill often falls inside the write: all of its rows must still agree.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <thread>

#include "support/fault_world.hpp"
#include "support/sandbox_fs.hpp"

namespace marlune::test {
namespace {

constexpr const char* kSong = "Killed Song";
constexpr int kKills = 20;
constexpr int kRows = 2000;  // every other one the song's

// The song's tallies, one per row of it.
std::vector<std::int64_t> tallies_of(const std::string& song) {
  std::vector<std::int64_t> counts;
  for (const auto& [name, count] : tallies()) {
    if (name == song) counts.push_back(count);
  }
  return counts;
}

class KillFaults : public FaultTest {};

TEST_F(KillFaults, KilledAtRandomMomentsOfARecordTheStoreIsOldOrNew) {
  std::vector<std::string> rows;
  for (int i = 0; i < kRows; ++i) {
    const std::string name = i % 2 == 0 ? kSong : "Other song " + std::to_string(i);
    rows.push_back("INSERT INTO count VALUES ('" + name + "', 1)");
  }
  run_sql(kStore, rows);
  std::mt19937 random(20240611);  // a fixed seed: the same moments in every run
  std::uniform_int_distribution<int> moment_ms(0, 60);

  std::int64_t before = 1;
  int cut_off = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    RunningService recorder({kSong}, MARLUNE_RECORD_PLAYS);
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    recorder.stop(SIGKILL);
    const auto committed = static_cast<std::int64_t>(count_of(recorder.lines(), "recorded"));
    cut_off += exists(std::string(kStore) + "-journal") ? 1 : 0;  // a write was under way

    ASSERT_EQ(integrity_of(), "ok");
    const std::vector<std::int64_t> counts = tallies_of(kSong);
    ASSERT_EQ(counts.size(), static_cast<std::size_t>(kRows / 2));
    const std::int64_t after = counts.front();
    EXPECT_EQ(counts, std::vector<std::int64_t>(counts.size(), after));
    EXPECT_TRUE(after == before + committed || after == before + committed + 1)
        << "before " << before << ", " << committed << " committed, now " << after;
    EXPECT_EQ(tallies().size(), static_cast<std::size_t>(kRows) + 1);  // and the earlier tally
    before = after;
  }
  std::printf("%d of %d kills cut off a write under way; %lld plays recorded\n", cut_off, kKills,
              static_cast<long long>(before - 1));
}

}  // namespace
}  // namespace marlune::test
