#include "storage/play_tallies.hpp"

#include <algorithm>
#include <map>

#include "storage/locations.hpp"
#include "storage/sqlite.hpp"
#include "storage/working_directory.hpp"

namespace marlune {

namespace {

constexpr std::string_view kSelectAll = "SELECT * FROM count";

bool more_played(const PlayTally& left, const PlayTally& right) {
  if (left.plays != right.plays) return left.plays > right.plays;
  return left.name < right.name;
}

}  // namespace

std::optional<std::string> existing_count_store_path() {
  for (const std::string_view parent : kWorkingDirectoryParents) {
    std::string directory = std::string(parent) + '/' + std::string(kWorkingDirectoryName);
    if (path_exists(directory)) return directory + '/' + std::string(kCountStoreFileName);
  }
  return std::nullopt;
}

std::vector<PlayTally> tallies_from_rows(const std::vector<CountRow>& rows) {
  std::map<std::string, std::int64_t> largest;
  for (const CountRow& row : rows) {
    if (!row.musicname) continue;
    auto [entry, added] = largest.try_emplace(*row.musicname, row.count);
    if (!added) entry->second = std::max(entry->second, row.count);
  }
  std::vector<PlayTally> tallies;
  tallies.reserve(largest.size());
  for (auto& [name, plays] : largest) tallies.push_back({name, plays});
  std::sort(tallies.begin(), tallies.end(), more_played);
  return tallies;
}

TalliesRead read_play_tallies(const std::string& path) {
  OpenedDatabase opened = open_database(path, SQLITE_OPEN_READONLY);
  if (!opened.connection) return {{}, opened.failure};
  std::vector<CountRow> rows;
  const SqliteFailure failure =
      for_each_row(opened.connection.get(), kSelectAll, [&rows](sqlite3_stmt* row) {
        rows.push_back({column_text(row, 0), sqlite3_column_int64(row, 1)});
      });
  if (failure) return {{}, failure};
  return {tallies_from_rows(rows), std::nullopt};
}

}  // namespace marlune
