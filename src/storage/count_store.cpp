#include "storage/count_store.hpp"

#include <algorithm>
#include <vector>

#include "base/console.hpp"
#include "storage/locations.hpp"
#include "storage/sqlite.hpp"
#include "storage/working_directory.hpp"

namespace marlune {

namespace {

constexpr std::string_view kCreateTable = "CREATE TABLE count (musicname TEXT, count INTEGER)";
constexpr std::string_view kHasTable =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'count'";
constexpr std::string_view kSelectAll = "SELECT * FROM count";
constexpr std::string_view kInsert = "INSERT INTO count VALUES (?, ?)";
constexpr std::string_view kUpdate = "UPDATE count SET count = count + 1 WHERE musicname = ?";

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

SqliteFailure create_table_in(const std::string& path) {
  OpenedDatabase opened = open_database(path, kOpenFlags);
  if (!opened.connection) return opened.failure;
  return execute(opened.connection.get(), kCreateTable);
}

SqliteFailure ensure_table(sqlite3* db) {
  bool present = false;
  if (SqliteFailure failure = for_each_row(db, kHasTable, [&](sqlite3_stmt*) { present = true; })) {
    return failure;
  }
  return present ? std::nullopt : execute(db, kCreateTable);
}

SqliteFailure read_rows(sqlite3* db, std::vector<CountRow>& rows) {
  return for_each_row(db, kSelectAll, [&rows](sqlite3_stmt* row) {
    rows.push_back({column_text(row, 0), sqlite3_column_int64(row, 1)});
  });
}

SqliteFailure record_in(const std::string& path, const std::string& name) {
  OpenedDatabase opened = open_database(path, kOpenFlags);
  if (!opened.connection) return opened.failure;
  sqlite3* db = opened.connection.get();

  if (SqliteFailure failure = execute(db, "BEGIN IMMEDIATE")) return failure;
  if (SqliteFailure failure = ensure_table(db)) return failure;
  std::vector<CountRow> rows;
  if (SqliteFailure failure = read_rows(db, rows)) return failure;
  const bool known = std::any_of(rows.begin(), rows.end(),
                                 [&name](const CountRow& row) { return row.musicname == name; });
  SqliteFailure written =
      known ? execute(db, kUpdate, {name}) : execute(db, kInsert, {name, std::int64_t{1}});
  if (written) return written;
  return execute(db, "COMMIT");
}

}  // namespace

void create_count_store() {
  const std::string path = working_file_path(kCountStoreFileName);
  if (path_exists(path)) return;
  if (SqliteFailure failure = create_table_in(path)) {
    say("Could not create the play count store: " + *failure);
  }
}

bool record_play(const std::string& name) {
  const std::string path = working_file_path(kCountStoreFileName);
  if (SqliteFailure failure = record_in(path, name)) {
    say("Could not record the play of " + name + ": " + *failure);
    return false;
  }
  return true;
}

}  // namespace marlune
