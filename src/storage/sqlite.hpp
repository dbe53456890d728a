// The one way the service talks to SQLite: connections and statements owned by RAII handles,
// fixed statement texts with values bound as positional parameters, results fetched whole.
// Every failure comes back as a one-line reason taken from SQLite itself.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace marlune {

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteConnection = std::unique_ptr<sqlite3, SqliteCloser>;

struct SqliteFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

// None on success, otherwise why the operation failed.
using SqliteFailure = std::optional<std::string>;

// A value bound to one positional parameter.
using SqlValue = std::variant<std::string_view, std::int64_t>;

inline constexpr int kBusyTimeoutMilliseconds = 5000;

struct OpenedDatabase {
  SqliteConnection connection;  // null on failure
  std::string failure;
};

// Opens `path` with `flags` (SQLITE_OPEN_*) and the busy time-out of 5 seconds.
OpenedDatabase open_database(const std::string& path, int flags);

// Runs `sql` with `values` bound to its parameters, stepping it to the end.
SqliteFailure execute(sqlite3* db, std::string_view sql,
                      std::initializer_list<SqlValue> values = {});

// Runs the query `sql` and calls `on_row` for each result row, in the order SQLite returns them.
SqliteFailure for_each_row(sqlite3* db, std::string_view sql,
                           const std::function<void(sqlite3_stmt*)>& on_row);

struct PreparedStatement {
  SqliteStatement statement;  // null on failure
  SqliteFailure failure;
};

// Prepares the fixed query `sql`, for a caller that looks at its result columns before stepping.
PreparedStatement prepare_query(sqlite3* db, std::string_view sql);

// Steps the prepared `statement` to its end, calling `on_row` for each result row.
SqliteFailure for_each_row(sqlite3* db, sqlite3_stmt* statement,
                           const std::function<void(sqlite3_stmt*)>& on_row);

// The text of column `index` of the current row, or none when it does not hold a text.
std::optional<std::string> column_text(sqlite3_stmt* row, int index);

}  // namespace marlune
