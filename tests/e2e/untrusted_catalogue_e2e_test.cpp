// Catalogues that another app on the phone wrote to hold the service: views over endless or
// huge queries, a generated column of a huge text, a named pipe, and a schema name holding a
// forged play line. Each is refused within fixed bounds of time and memory, prints its one
// line, and the next good catalogue is recognised again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/fault_world.hpp"
#include "support/untrusted_world.hpp"

namespace marlune::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kEndless = "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) ";
const std::string kHuge = "printf('%.*c', 400000000, 'x')";
constexpr const char* kLoadFailure = "cannot load the catalogue";

// A hostile music.db: how to make it, and the reason its walk fails with.
struct Hostile {
  const char* name;
  std::function<void()> put_in_place;
  std::string reason;
};

Hostile made_by(const char* name, const std::vector<std::string>& statements, std::string reason) {
  return {name, [statements] { replace_catalogue(statements); }, std::move(reason)};
}

class UntrustedCatalogue : public FaultTest {
 protected:
  // Plays Song A until its first walk, then puts each hostile catalogue in place in turn: the
  // next walk refuses it soon, and the walk after, of the good catalogue put back, recognises
  // the song again.
  void walk_each(const std::vector<Hostile>& hostiles) {
    RunningService& service = start_service();
    play("Song A");
    ASSERT_TRUE(service.wait_for_line(kUnreachable, kPlayLimit));
    for (const Hostile& hostile : hostiles) {
      SCOPED_TRACE(hostile.name);
      const int failures = errors_holding(service, kLoadFailure);
      const Clock::time_point placed = Clock::now();
      hostile.put_in_place();
      const bool walked = wait_until(
          [&] {
            return errors_holding(service, hostile.reason) > 0 &&
                   errors_holding(service, kLoadFailure) > failures;
          },
          kMostHeld);
      ASSERT_TRUE(walked) << "the loop was held past " << kMostHeld.count() << " s";
      std::printf("%s: walked %.1f s after it was put in place\n", hostile.name,
                  std::chrono::duration<double>(Clock::now() - placed).count());
      expect_small_peak_rss(service);

      const int before = count_of(service.lines(), kUnreachable);
      write_catalogue(std::string(kCatalogue) + ".good");
      std::filesystem::rename(std::string(kCatalogue) + ".good", kCatalogue);
      ASSERT_TRUE(service.wait_for_line(kUnreachable, kMostHeld, before + 1));
    }
    EXPECT_EQ(count_of(service.lines(), play_line("Song A")), 0);
  }
};

TEST_F(UntrustedCatalogue, ViewsAreRefused) {
  walk_each({
      made_by("an endless recursive view",
              {"CREATE VIEW music AS " + kEndless + "SELECT n, n, n, n, n, n, n FROM r"},
              "no such table: main.r"),
      made_by("a one-row view of a huge text",
              {"CREATE VIEW music AS SELECT 'Song A', 'v', 'f', 'p', 'The Artist', 'The Album', " +
               kHuge},
              "access to view \"music\" prohibited"),
      made_by("a view of 100 million rows",
              {"CREATE TABLE songs (a, b, c, d, e, f, g)",
               "INSERT INTO songs VALUES ('Song A', 'v', 'f', 'p', 'The Artist', 'The Album', "
               "'Title A')",
               "CREATE VIEW music AS SELECT songs.* FROM songs, (" + kEndless +
                   "SELECT n FROM r LIMIT 100000000)"},
              "access to view \"music\" prohibited"),
  });
}

TEST_F(UntrustedCatalogue, HugeValuesPipesAndForgedLinesAreHarmless) {
  walk_each({
      made_by("a generated column of a huge text",
              {kMusicTable,
               "INSERT INTO music VALUES ('Song A', 'video-A', 'f', 'p', 'The Artist', "
               "'The Album', 'Title A')",
               "ALTER TABLE music ADD COLUMN huge AS (" + kHuge + ")"},
              "table music has a generated column"),
      {"a named pipe",
       [] {
         const std::string pipe = std::string(kCatalogue) + ".pipe";
         ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
         std::filesystem::rename(pipe, kCatalogue);
       },
       "not a regular file but a named pipe"},
      made_by("a schema name holding a forged play line",
              {"PRAGMA writable_schema = ON",
               "INSERT INTO sqlite_master VALUES ('table', 'x' || char(10) || '" +
                   play_line("Song A") + "' || char(10), 'x', 0, 'CREATE TABLE x (a)')"},
              "malformed database schema"),
  });
  // The reason was printed on its one line, escaped, on both streams.
  const RunningService& service = *service_;
  const std::string forged = "malformed database schema (x\\n" + play_line("Song A") + "\\n)";
  EXPECT_EQ(count_of(service.lines(), "Could not load the catalogue: " + forged), 1);
  EXPECT_EQ(errors_holding(service, forged), 1);
  for (const std::string& line : split_lines(service.errors())) {
    EXPECT_EQ(line.rfind("marlune: ", 0), 0u) << line;
  }
}

}  // namespace
}  // namespace marlune::test
