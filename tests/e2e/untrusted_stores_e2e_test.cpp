// Stores that another app on the phone shaped so that writing or reading a row runs one function
// call no deadline can stop (printf of 2^31 characters takes seconds): a count table with a
// CHECK constraint, an index on an expression or a partial index, and a virtual count or music
// table. Each is refused at once with its one line, and the play or the song is kept for the
// next good file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fault_world.hpp"
#include "support/sql_files.hpp"
#include "support/untrusted_world.hpp"

namespace marlune::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kHuge = "printf('%.*c', 2147483647, 'x')";

struct HostileStore {
  const char* name;
  std::vector<std::string> statements;
  std::string reason;
};

class UntrustedStores : public FaultTest {};

// Regression: two such CHECK constraints held one record for 33 s, past its deadline, and the
// record then succeeded. The play waits in its cycle at 12 until a good store is back.
TEST_F(UntrustedStores, CountTablesThatComputeAWriteAreRefusedAndThePlayKept) {
  const HostileStore hostiles[] = {
      {"a CHECK constraint",
       {"CREATE TABLE count (musicname TEXT, count INTEGER CHECK (" + kHuge + " IS NULL))"},
       "table count has a CHECK constraint"},
      {"an index on an expression",
       {kCountTable, "CREATE INDEX spin ON count (printf('%.*c', 2147483647, musicname))"},
       "table count has an index on an expression"},
      {"a partial index",
       {kCountTable, "CREATE INDEX spin ON count (musicname) WHERE " + kHuge + " IS NULL"},
       "table count has a partial index"},
      {"a virtual table",
       {"CREATE VIRTUAL TABLE count USING fts5(musicname, plays)"},
       "table count is a virtual table"},
  };
  replace_file(kStore, database_bytes(hostiles[0].statements));
  RunningService& service = start_service();
  play("Song A");
  std::chrono::seconds limit = kPlayLimit;  // the first record comes a minute after the start
  for (const HostileStore& hostile : hostiles) {
    SCOPED_TRACE(hostile.name);
    const Clock::time_point placed = Clock::now();
    if (&hostile != &hostiles[0]) replace_file(kStore, database_bytes(hostile.statements));
    ASSERT_TRUE(
        service.wait_for_line("Could not record the play of Song A: " + hostile.reason, limit));
    std::printf("%s: refused %.1f s after it was put in place\n", hostile.name,
                std::chrono::duration<double>(Clock::now() - placed).count());
    limit = kMostHeld;
  }
  replace_file(kStore,
               database_bytes({kCountTable, "INSERT INTO count VALUES ('Earlier Song', 7)"}));
  ASSERT_TRUE(service.wait_for_line(play_line("Song A"), kMostHeld));
  expect_small_peak_rss(service);

  EXPECT_EQ(count_of(service.lines(), play_line("Song A")), 1);
  EXPECT_EQ(tallies(), (std::vector<Tally>{{"Earlier Song", 7}, {"Song A", 1}}));
}

TEST_F(UntrustedStores, VirtualCatalogueIsRefusedAndTheNextGoodOneRecognised) {
  replace_catalogue({"CREATE VIRTUAL TABLE music USING fts5(a, b, c, d, e, f, g)",
                     "INSERT INTO music VALUES ('Song A', 'video-A', 'f', 'p', 'The Artist', "
                     "'The Album', 'Title A')"});
  RunningService& service = start_service();
  play("Song A");
  ASSERT_TRUE(service.wait_for_line("Could not load the catalogue: table music is a virtual table",
                                    kPlayLimit));
  EXPECT_EQ(count_of(service.lines(), kUnreachable), 0) << "no song of it was recognised";
  write_catalogue(std::string(kCatalogue) + ".good");
  std::filesystem::rename(std::string(kCatalogue) + ".good", kCatalogue);
  ASSERT_TRUE(service.wait_for_line(kUnreachable, kMostHeld));
  expect_small_peak_rss(service);
}

}  // namespace
}  // namespace marlune::test
