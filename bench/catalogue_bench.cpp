// The loop's catalogue walk (get_db_values, then full_name of every entry compared with the
// description) beside its limit: a bare sqlite3_step loop reading the same five columns of the
// same file. get_db_values works on the phone's fixed paths, so this runs inside the sandbox:
//   tests/sandbox.sh build/bench/catalogue_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/catalogue.hpp"
#include "storage/sqlite.hpp"

namespace marlune {
namespace {

constexpr const char* kDirectory = "/sdcard/marlune";
constexpr const char* kCatalogue = "/sdcard/marlune/music.db";
constexpr int kReadColumns[] = {0, 1, 4, 5, 6};

bool in_sandbox() {
  const char* marker = std::getenv("MARLUNE_SANDBOX");
  return marker != nullptr && std::string(marker) == "1";
}

// Fills music.db with `rows` songs shaped like the publisher's, every tenth without an album.
void write_catalogue(int rows) {
  std::filesystem::create_directories(kDirectory);
  std::filesystem::remove(kCatalogue);
  OpenedDatabase opened = open_database(kCatalogue, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* db = opened.connection.get();
  execute(db,
          "CREATE TABLE music (listmusicname TEXT, listvideoid TEXT, filename TEXT, "
          "fileformat TEXT, fileartistname TEXT, filealbumname TEXT, filemusictitle TEXT)");
  execute(db, "BEGIN");
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    const std::string name = "Song number " + n + " by Artist " + std::to_string(i % 997);
    const std::string video = "vid" + std::string(8 - std::min<std::size_t>(8, n.size()), '0') + n;
    const std::string file = "/music/song_" + n + ".mp3";
    const std::string artist = "Artist " + std::to_string(i % 997);
    const std::string album = "Album " + std::to_string(i % 4001);
    const std::string title = "Song number " + n;
    if (i % 10 == 0) {
      execute(db, "INSERT INTO music VALUES (?, ?, ?, 'mp3', ?, NULL, ?)",
              {name, video, file, artist, title});
    } else {
      execute(db, "INSERT INTO music VALUES (?, ?, ?, 'mp3', ?, ?, ?)",
              {name, video, file, artist, album, title});
    }
  }
  execute(db, "COMMIT");
}

// Makes the catalogue of `rows` songs unless it is the one already written.
bool prepare(benchmark::State& state, int rows) {
  static int written_rows = -1;
  if (!in_sandbox()) {
    state.SkipWithError("uses the phone's fixed paths: run it through tests/sandbox.sh");
    return false;
  }
  if (written_rows != rows) write_catalogue(rows);
  written_rows = rows;
  return true;
}

// The loop's walk: the whole catalogue loaded, each entry's display name compared.
int walk_catalogue(const std::string& description) {
  static const HttpSettings kSettings;  // the file is present, so nothing is fetched
  CatalogueFailureMemory memory;
  int matches = 0;
  const auto entries = get_db_values({CatalogueKind::kByHand, ""}, kSettings, memory);
  for (const CatalogueEntry& entry : entries.value()) {
    if (full_name(entry) == description) ++matches;
  }
  return matches;
}

// The limit: stepping the same query over the same file and reading the same five columns.
std::size_t plain_step_loop() {
  OpenedDatabase opened = open_database(kCatalogue, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(opened.connection.get(), "SELECT * FROM music", -1, &raw, nullptr);
  SqliteStatement statement(raw);
  std::size_t bytes = 0;
  while (sqlite3_step(raw) == SQLITE_ROW) {
    for (const int column : kReadColumns) {
      benchmark::DoNotOptimize(sqlite3_column_text(raw, column));
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(raw, column));
    }
  }
  return bytes;
}

// Both in turn in every iteration, so that a change in the machine's load touches both alike;
// the counters give each one's mean time and the ratio of walk to limit.
void BM_WalkBesidePlainStepLoop(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  if (!prepare(state, rows)) return;
  using Clock = std::chrono::steady_clock;
  Clock::duration walk{};
  Clock::duration plain{};
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(plain_step_loop());
    const Clock::time_point stepped = Clock::now();
    benchmark::DoNotOptimize(walk_catalogue("Song number 7, Artist 7, Album 7"));
    walk += Clock::now() - stepped;
    plain += stepped - start;
  }
  const auto mean_ms = [&state](Clock::duration total) {
    return std::chrono::duration<double, std::milli>(total).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["walk_ms"] = mean_ms(walk);
  state.counters["plain_ms"] = mean_ms(plain);
  state.counters["ratio"] = mean_ms(walk) / mean_ms(plain);
}

BENCHMARK(BM_WalkBesidePlainStepLoop)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlune
