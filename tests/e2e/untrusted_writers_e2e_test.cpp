// What other writers leave on shared storage for the service: a hot journal beside music.db
// from a writer killed in the middle of its transaction, and a count.db whose table is named
// `Count` and holds triggers planted to spin with the write lock held. The song is recognised
// and its play recorded once, within fixed bounds of time and memory.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>

#include "storage/sqlite.hpp"
#include "support/fault_world.hpp"
#include "support/sandbox_fs.hpp"
#include "support/untrusted_world.hpp"

namespace marlune::test {
namespace {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// A child changes every title of music.db, writes the changed pages into the file itself and is
// killed before it commits: the file holds the half-written change and its journal is hot.
void kill_a_writer_mid_transaction() {
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    OpenedDatabase opened = open_database(kCatalogue, SQLITE_OPEN_READWRITE);
    sqlite3* db = opened.connection.get();
    if (db != nullptr && !execute(db, "BEGIN") &&
        !execute(db, "UPDATE music SET filemusictitle = 'Half-written'") &&
        sqlite3_db_cacheflush(db) == SQLITE_OK) {
      ::kill(::getpid(), SIGKILL);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer failed";
}

// What the service wrote to standard error beyond its reports' "MSSERVER is not set".
std::string errors_but_the_unset_server(const RunningService& service) {
  std::string errors = service.errors();
  const std::string unset = "marlune: MSSERVER is not set\n";
  for (std::size_t at; (at = errors.find(unset)) != std::string::npos;)
    errors.erase(at, unset.size());
  return errors;
}

class UntrustedWriters : public FaultTest {};

TEST_F(UntrustedWriters, HotJournalOfAKilledWriterIsRolledBackAndTheSongRecognised) {
  kill_a_writer_mid_transaction();
  ASSERT_TRUE(exists(std::string(kCatalogue) + "-journal"));
  RunningService& service = start_service();
  play("Song A");
  ASSERT_TRUE(service.wait_for_line(kUnreachable, kPlayLimit));
  expect_small_peak_rss(service);
  EXPECT_EQ(service.lines(), Lines{kUnreachable});
  EXPECT_EQ(errors_but_the_unset_server(service), "");
  EXPECT_FALSE(exists(std::string(kCatalogue) + "-journal"));
}

TEST_F(UntrustedWriters, CountTableWithPlantedTriggersRecordsThePlayOnce) {
  const char* endless =
      "BEGIN SELECT count(*) FROM (WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL "
      "SELECT n + 1 FROM r) SELECT n FROM r); END";
  std::filesystem::remove(kStore);
  run_sql(kStore, {"CREATE TABLE Count (musicname TEXT, count INTEGER)",
                   "INSERT INTO Count VALUES ('Earlier Song', 7)",
                   std::string("CREATE TRIGGER on_insert AFTER INSERT ON Count ") + endless,
                   std::string("CREATE TRIGGER on_update AFTER UPDATE ON Count ") + endless});
  RunningService& service = start_service();
  play("Song A");
  ASSERT_TRUE(service.wait_for_line(kUnreachable, kPlayLimit, 9));
  const Clock::time_point last_walk = Clock::now();
  ASSERT_TRUE(service.wait_for_line(play_line("Song A"), kMostHeld));
  const double held = std::chrono::duration<double>(Clock::now() - last_walk).count();
  std::printf("the recording cycle took %.1f s\n", held);
  expect_small_peak_rss(service);

  EXPECT_EQ(service.lines().back(), play_line("Song A"));
  EXPECT_EQ(errors_but_the_unset_server(service), "");
  EXPECT_EQ(tallies(), (std::vector<Tally>{{"Earlier Song", 7}, {"Song A", 1}}));
}

}  // namespace
}  // namespace marlune::test
