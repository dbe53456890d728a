#include "storage/play_tallies.hpp"

#include <algorithm>
#include <filesystem>
#include <new>
#include <system_error>

#include "base/limits.hpp"
#include "storage/count_store.hpp"
#include "storage/locations.hpp"
#include "storage/sqlite.hpp"
#include "storage/working_directory.hpp"

namespace marlune {

namespace {

bool more_played(const PlayTally& left, const PlayTally& right) {
  if (left.plays != right.plays) return left.plays > right.plays;
  return left.name < right.name;
}

// The rows read so far and what they take in memory.
struct RowsRead {
  std::vector<PlayTally> rows;
  std::size_t seen = 0;
  std::size_t bytes = 0;
};

bool past_a_bound(const RowsRead& read) {
  return read.seen > kMostTallyRows || read.bytes > kMostTallyBytes;
}

std::string bound_passed(const RowsRead& read) {
  if (read.seen > kMostTallyRows) {
    return "it holds more than " + std::to_string(kMostTallyRows) + " rows";
  }
  return "its rows take more than " + std::to_string(kMostTallyBytes >> 20) + " MiB";
}

// Reads the rows whose name is a text, and stops once past a bound.
SqliteFailure read_rows(sqlite3* db, RowsRead& read) {
  SqliteFailure failure = for_each_count_row(db, [&read, db](CountRow row) {
    ++read.seen;
    if (row.musicname) {
      read.bytes += sizeof(PlayTally) + row.musicname->size();
      read.rows.push_back({std::move(*row.musicname), row.count});
    }
    if (past_a_bound(read)) sqlite3_interrupt(db);
  });
  if (failure && past_a_bound(read)) return bound_passed(read);
  return failure;
}

}  // namespace

std::optional<std::string> existing_count_store_path() {
  return existing_working_file_path(kCountStoreFileName);
}

std::string count_store_path_in(const std::string& argument) {
  std::error_code unexamined;
  if (!std::filesystem::is_directory(argument, unexamined)) return argument;
  std::string path = argument;
  if (!path.ends_with('/')) path += '/';
  return path + std::string(kCountStoreFileName);
}

std::vector<PlayTally> most_played_first(std::vector<PlayTally> rows) {
  // Each name's largest count first, so that the first of each name is the one kept.
  std::sort(rows.begin(), rows.end(), [](const PlayTally& left, const PlayTally& right) {
    if (left.name != right.name) return left.name < right.name;
    return left.plays > right.plays;
  });
  const auto same_name = [](const PlayTally& left, const PlayTally& right) {
    return left.name == right.name;
  };
  rows.erase(std::unique(rows.begin(), rows.end(), same_name), rows.end());
  std::sort(rows.begin(), rows.end(), more_played);
  return rows;
}

// count.db is opened read-only, so that looking changes nothing; a hot journal left by a
// writer cut off midway is therefore not rolled back here but refused, until the service's
// next record rolls it back.
TalliesRead read_play_tallies(const std::string& path) {
  try {
    OpenedDatabase opened = open_untrusted_database(path, SQLITE_OPEN_READONLY, kTallyReadDeadline);
    if (!opened.connection) return {{}, opened.failure};
    RowsRead read;
    if (SqliteFailure failure = within_bound(opened, read_rows(opened.connection.get(), read))) {
      return {{}, failure};
    }
    return {most_played_first(std::move(read.rows)), std::nullopt};
  } catch (const std::bad_alloc&) {
    return {{}, "out of memory"};
  }
}

}  // namespace marlune
