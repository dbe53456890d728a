// How the service talks to SQLite: connections and statements owned by RAII handles,
// fixed statement texts with values bound as positional parameters, results fetched whole.
// Every failure comes back as a one-line reason taken from SQLite itself. Both databases lie on
// shared storage, which other apps can write: the service opens them as untrusted files. The
// units that read rows take a row's columns with SQLite's own column calls.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/limits.hpp"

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

// A value bound to one positional parameter: NULL, a text or an integer.
using SqlValue = std::variant<std::monostate, std::string_view, std::int64_t>;

// NULL for none.
SqlValue nullable(const std::optional<std::string>& text);

// The storage's fixed numbers (the busy time-out, the bounds of an untrusted file, the deadlines)
// are in base/limits.hpp.

// Tells SQLite's progress handler to stop the work once `deadline` has passed.
struct WorkBound {
  std::chrono::milliseconds length;
  std::chrono::steady_clock::time_point deadline;
  bool expired = false;
};

struct OpenedDatabase {
  std::unique_ptr<WorkBound> bound;  // outlives the connection that calls it
  SqliteConnection connection;       // null on failure
  std::string failure;
};

// Opens `path` with `flags` (SQLITE_OPEN_*) and the busy time-out of 5 seconds, for a file the
// caller trusts: the service's files are opened as untrusted ones, the tests make theirs here.
OpenedDatabase open_database(const std::string& path, int flags);

// Opens a file that other apps may have written, with SQLite's defences for untrusted files:
// defensive mode, no trusted schema, no triggers, no views, the bounds of base/limits.hpp, and
// every statement stopped once `work_limit` has passed since the open. Anything at `path` but a
// regular file fails without blocking, here and in SQLite's own opens of it and its journals.
OpenedDatabase open_untrusted_database(const std::string& path, int flags,
                                       std::chrono::milliseconds work_limit);

// The shapes of a table that make reading or writing a row compute what the file says: one
// function call there (printf('%.*c', 2147483647, 'x') takes seconds) runs to its end, past any
// deadline, so such a table is refused before a row is touched. A table that does not exist
// passes: the statement on it then fails with SQLite's own reason.

// Fails when `table` is a virtual table (its module's code runs at each read) or has a generated
// column (computed at each read).
SqliteFailure refuse_computed_reads(sqlite3* db, std::string_view table);

// Fails, beyond refuse_computed_reads, unless `table` has exactly `columns` columns that compute
// nothing when a row is written: no default, no CHECK constraint, no index on an expression and
// no partial index. Constraints that only compare (NOT NULL, UNIQUE, PRIMARY KEY) are kept.
SqliteFailure refuse_unless_plain_columns(sqlite3* db, std::string_view table, int columns);

// `failure` of work on `database`, naming the deadline when that is what stopped it.
SqliteFailure within_bound(const OpenedDatabase& database, SqliteFailure failure);

// Runs `sql` with `values` bound to its parameters, stepping it to the end.
SqliteFailure execute(sqlite3* db, std::string_view sql,
                      std::initializer_list<SqlValue> values = {});

// Runs every statement of the fixed `script` in turn, with no values bound.
SqliteFailure execute_script(sqlite3* db, std::string_view script);

// Runs the query `sql` with `values` bound and calls `on_row` for each result row, in the order
// SQLite returns them.
SqliteFailure for_each_row(sqlite3* db, std::string_view sql,
                           std::initializer_list<SqlValue> values,
                           const std::function<void(sqlite3_stmt*)>& on_row);

// The same with no values bound.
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
