#include "storage/count_store.hpp"

#include <new>

#include "base/console.hpp"
#include "storage/locations.hpp"
#include "storage/sqlite.hpp"
#include "storage/working_directory.hpp"

namespace marlune {

namespace {

constexpr std::string_view kCreateTable = "CREATE TABLE count (musicname TEXT, count INTEGER)";
// SQLite matches names without regard to ASCII case, so a table `Count` is the table.
constexpr std::string_view kHasTable =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'count' COLLATE NOCASE";
constexpr std::string_view kTableName = "count";
constexpr int kColumns = 2;  // musicname, count
constexpr std::string_view kSelectAll = "SELECT * FROM count";
constexpr std::string_view kCountRows = "SELECT count(*) FROM count";
constexpr std::string_view kInsert = "INSERT INTO count VALUES (?, ?)";
constexpr std::string_view kUpdate = "UPDATE count SET count = count + 1 WHERE musicname = ?";

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// count.db lies on shared storage, where other apps can write it: every open is an untrusted
// one, so that no trigger, view or huge value of theirs runs, and the work stops at a deadline.
OpenedDatabase open_store(const std::string& path) {
  return open_untrusted_database(path, kOpenFlags, kRecordDeadline);
}

SqliteFailure create_table_in(const std::string& path) {
  OpenedDatabase opened = open_store(path);
  if (!opened.connection) return opened.failure;
  return within_bound(opened, execute(opened.connection.get(), kCreateTable));
}

SqliteFailure ensure_table(sqlite3* db) {
  bool present = false;
  if (SqliteFailure failure = for_each_row(db, kHasTable, [&](sqlite3_stmt*) { present = true; })) {
    return failure;
  }
  return present ? std::nullopt : execute(db, kCreateTable);
}

// Whether any row of the table holds `name`; each row is tested as it is read, so that the
// store's size never shows in memory.
SqliteFailure find_name(sqlite3* db, const std::string& name, bool& known) {
  return for_each_count_row(
      db, [&](const CountRow& row) { known = known || row.musicname == name; });
}

SqliteFailure record_on(sqlite3* db, const std::string& name) {
  if (SqliteFailure failure = execute(db, "BEGIN IMMEDIATE")) return failure;
  if (SqliteFailure failure = ensure_table(db)) return failure;
  bool known = false;
  if (SqliteFailure failure = find_name(db, name, known)) return failure;
  SqliteFailure written =
      known ? execute(db, kUpdate, {name}) : execute(db, kInsert, {name, std::int64_t{1}});
  if (written) return written;
  return execute(db, "COMMIT");
}

// A failure leaves nothing behind: closing the connection rolls back what was not committed.
SqliteFailure record_in(const std::string& path, const std::string& name) {
  OpenedDatabase opened = open_store(path);
  if (!opened.connection) return opened.failure;
  return within_bound(opened, record_on(opened.connection.get(), name));
}

}  // namespace

SqliteFailure count_store_rows(sqlite3* db, std::int64_t& rows) {
  if (SqliteFailure refused = refuse_unless_plain_columns(db, kTableName, kColumns)) {
    return refused;
  }
  return for_each_row(db, kCountRows,
                      [&rows](sqlite3_stmt* row) { rows = sqlite3_column_int64(row, 0); });
}

SqliteFailure for_each_count_row(sqlite3* db, const std::function<void(CountRow)>& on_row) {
  if (SqliteFailure refused = refuse_unless_plain_columns(db, kTableName, kColumns)) {
    return refused;
  }
  return for_each_row(db, kSelectAll, [&on_row](sqlite3_stmt* row) {
    on_row({column_text(row, 0), sqlite3_column_int64(row, 1)});
  });
}

void create_count_store() {
  const std::string path = working_file_path(kCountStoreFileName);
  if (path_exists(path)) return;
  if (SqliteFailure failure = create_table_in(path)) {
    explain("cannot create the play count store " + path + ": " + *failure);
    say("Could not create the play count store: " + *failure);
  }
}

bool record_play(const std::string& name) {
  const std::string path = working_file_path(kCountStoreFileName);
  SqliteFailure failure;
  try {
    failure = record_in(path, name);
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  }
  if (!failure) return true;
  explain("cannot record a play in " + path + ": " + *failure);
  say("Could not record the play of " + name + ": " + *failure);
  return false;
}

}  // namespace marlune
