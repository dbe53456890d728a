#include "storage/sqlite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.hpp"

namespace marlune {

namespace {

// The progress handler runs after this many steps of a statement's program.
constexpr int kStepsBetweenDeadlineChecks = 1000;
// A shape of a table that computes what the file says: a query on the table bound to its
// parameter that gives a row when the table has that shape, and the refusal's words.
struct ComputedShape {
  std::string_view query;
  std::string_view refusal;
};

// What reading a row computes: a virtual table's module, generated columns (virtual or stored).
constexpr ComputedShape kComputedReads[] = {
    {"SELECT 1 FROM pragma_table_list(?) WHERE type = 'virtual'", "is a virtual table"},
    {"SELECT 1 FROM pragma_table_xinfo(?) WHERE hidden IN (2, 3)", "has a generated column"},
};
// What writing a row computes. SQLite keeps no list of CHECK constraints but the statement that
// made the table, read again at each open; its keywords are ASCII in any case and cannot be
// quoted, so a statement without the word holds no CHECK (one with the word elsewhere, in a
// name, is refused too).
constexpr ComputedShape kComputedWrites[] = {
    {"SELECT 1 FROM pragma_table_xinfo(?) WHERE dflt_value IS NOT NULL",
     "has a column with a default"},
    {"SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ? COLLATE NOCASE "
     "AND instr(lower(sql), 'check')",
     "has a CHECK constraint"},
    {"SELECT 1 FROM pragma_index_list(?1) AS i, pragma_index_xinfo(i.name) AS c WHERE c.cid = -2",
     "has an index on an expression"},
    {"SELECT 1 FROM pragma_index_list(?) WHERE partial", "has a partial index"},
};
constexpr std::string_view kColumnCount = "SELECT count(*) FROM pragma_table_xinfo(?)";
// The one device SQLite opens itself: the seed of its random numbers.
constexpr const char* kRandomnessSource = "/dev/urandom";

std::string reason(sqlite3* db, int code) {
  // SQLite's own words, "attempt to write a readonly database", would blame the reader.
  if (db != nullptr && code == SQLITE_READONLY &&
      sqlite3_extended_errcode(db) == SQLITE_READONLY_ROLLBACK) {
    return "a write to it was cut off, and only a writer can roll it back (a hot journal)";
  }
  if (db != nullptr && sqlite3_errcode(db) == code) return sqlite3_errmsg(db);
  return sqlite3_errstr(code);
}

// Prepares the first statement of `sql` and takes it off the front; a null statement when `sql`
// holds only spaces or comments.
PreparedStatement prepare_first(sqlite3* db, std::string_view& sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int code = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  SqliteStatement statement(raw);
  if (code != SQLITE_OK) return {nullptr, reason(db, code)};
  sql.remove_prefix(tail != nullptr ? static_cast<std::size_t>(tail - sql.data()) : sql.size());
  return {std::move(statement), std::nullopt};
}

int bind(sqlite3_stmt* statement, int index, const SqlValue& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    return sqlite3_bind_int64(statement, index, *number);
  }
  if (const auto* text = std::get_if<std::string_view>(&value)) {
    return sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()),
                             SQLITE_TRANSIENT);
  }
  return sqlite3_bind_null(statement, index);
}

PreparedStatement prepare(sqlite3* db, std::string_view sql,
                          std::initializer_list<SqlValue> values) {
  PreparedStatement prepared = prepare_first(db, sql);
  if (prepared.failure) return prepared;
  int index = 1;
  for (const SqlValue& value : values) {
    const int bound = bind(prepared.statement.get(), index++, value);
    if (bound != SQLITE_OK) return {nullptr, reason(db, bound)};
  }
  return prepared;
}

SqliteFailure step_to_end(sqlite3* db, sqlite3_stmt* statement,
                          const std::function<void(sqlite3_stmt*)>& on_row) {
  for (;;) {
    const int code = sqlite3_step(statement);
    if (code == SQLITE_DONE) return std::nullopt;
    if (code != SQLITE_ROW) return reason(db, code);
    if (on_row) on_row(statement);
  }
}

// Why what stands at `path` is no database file, or none when it is a regular file or absent.
// The open cannot block: a named pipe or a device opens at once without O_NONBLOCK's wait.
SqliteFailure not_a_regular_file_at(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!file.valid() || ::fstat(file.get(), &status) != 0 || S_ISREG(status.st_mode)) {
    return std::nullopt;  // SQLite's own open says what is wrong, if anything is
  }
  return not_a_regular_file(status.st_mode);
}

// Every file SQLite opens through its Unix layer (the database, its journals, a directory to
// sync) is opened here: never blocking on a named pipe or a device swapped in after any check,
// and refused unless it is a regular file or a directory.
int open_regular_files_only(const char* path, int flags, int mode) {
  const int fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) return fd;
  struct stat status {};
  const bool fits = ::fstat(fd, &status) == 0 &&
                    (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode) ||
                     (S_ISCHR(status.st_mode) && std::strcmp(path, kRandomnessSource) == 0));
  if (fits && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) return fd;
  ::close(fd);
  errno = ENXIO;
  return -1;
}

// Once per process, before the first untrusted file is opened.
bool guard_sqlite_opens() {
  sqlite3_vfs* unix_files = sqlite3_vfs_find(nullptr);
  return unix_files != nullptr && unix_files->iVersion >= 3 &&
         unix_files->xSetSystemCall(unix_files, "open",
                                    reinterpret_cast<sqlite3_syscall_ptr>(
                                        &open_regular_files_only)) == SQLITE_OK;
}

int past_deadline(void* bound_pointer) noexcept {
  auto* bound = static_cast<WorkBound*>(bound_pointer);
  bound->expired = bound->expired || std::chrono::steady_clock::now() >= bound->deadline;
  return bound->expired ? 1 : 0;
}

void defend(sqlite3* db) {
  for (const int option : {SQLITE_DBCONFIG_TRUSTED_SCHEMA, SQLITE_DBCONFIG_ENABLE_TRIGGER,
                           SQLITE_DBCONFIG_ENABLE_VIEW, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER,
                           SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION}) {
    sqlite3_db_config(db, option, 0, nullptr);
  }
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMostValueBytes);
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, kMostStatementBytes);
  sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, kMostExpressionDepth);
  sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kMostPatternBytes);
  sqlite3_limit(db, SQLITE_LIMIT_VDBE_OP, kMostProgramLength);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_hard_heap_limit64(kMostSqliteHeapBytes);
}

// The integer in the first column of the first row that `sql` gives for `table`.
SqliteFailure first_integer(sqlite3* db, std::string_view sql, std::string_view table,
                            std::int64_t& value) {
  PreparedStatement query = prepare(db, sql, {table});
  if (query.failure) return query.failure;
  return step_to_end(db, query.statement.get(),
                     [&value](sqlite3_stmt* row) { value = sqlite3_column_int64(row, 0); });
}

SqliteFailure refuse_shape(sqlite3* db, std::string_view table, const ComputedShape& shape) {
  std::int64_t found = 0;
  if (SqliteFailure failure = first_integer(db, shape.query, table, found)) return failure;
  if (found == 0) return std::nullopt;
  return "table " + std::string(table) + " " + std::string(shape.refusal);
}

}  // namespace

OpenedDatabase open_database(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  SqliteConnection connection(raw);
  if (code != SQLITE_OK) return {nullptr, nullptr, reason(raw, code)};
  sqlite3_busy_timeout(raw, kBusyTimeoutMilliseconds);
  return {nullptr, std::move(connection), {}};
}

OpenedDatabase open_untrusted_database(const std::string& path, int flags,
                                       std::chrono::milliseconds work_limit) {
  static const bool guarded = guard_sqlite_opens();
  if (!guarded) return {nullptr, nullptr, "cannot guard SQLite's file opens"};
  if (SqliteFailure refused = not_a_regular_file_at(path)) return {nullptr, nullptr, *refused};
  auto bound = std::make_unique<WorkBound>(
      WorkBound{work_limit, std::chrono::steady_clock::now() + work_limit});
  OpenedDatabase opened = open_database(path, flags);
  if (!opened.connection) return opened;
  sqlite3* db = opened.connection.get();
  defend(db);
  sqlite3_progress_handler(db, kStepsBetweenDeadlineChecks, past_deadline, bound.get());
  opened.bound = std::move(bound);
  return opened;
}

SqliteFailure refuse_computed_reads(sqlite3* db, std::string_view table) {
  for (const ComputedShape& shape : kComputedReads) {
    if (SqliteFailure refused = refuse_shape(db, table, shape)) return refused;
  }
  return std::nullopt;
}

SqliteFailure refuse_unless_plain_columns(sqlite3* db, std::string_view table, int columns) {
  if (SqliteFailure refused = refuse_computed_reads(db, table)) return refused;
  std::int64_t found = 0;
  if (SqliteFailure failure = first_integer(db, kColumnCount, table, found)) return failure;
  if (found == 0) return std::nullopt;  // no such table
  if (found != columns) {
    return "table " + std::string(table) + " has " + std::to_string(found) + " columns, not " +
           std::to_string(columns);
  }
  for (const ComputedShape& shape : kComputedWrites) {
    if (SqliteFailure refused = refuse_shape(db, table, shape)) return refused;
  }
  return std::nullopt;
}

SqliteFailure within_bound(const OpenedDatabase& database, SqliteFailure failure) {
  if (failure && database.bound && database.bound->expired) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(database.bound->length);
    return "still running after " + std::to_string(seconds.count()) + " s, stopped";
  }
  return failure;
}

SqlValue nullable(const std::optional<std::string>& text) {
  if (!text) return std::monostate{};
  return std::string_view(*text);
}

SqliteFailure execute(sqlite3* db, std::string_view sql, std::initializer_list<SqlValue> values) {
  return for_each_row(db, sql, values, nullptr);
}

SqliteFailure execute_script(sqlite3* db, std::string_view script) {
  while (!script.empty()) {
    PreparedStatement prepared = prepare_first(db, script);
    if (prepared.failure) return prepared.failure;
    if (!prepared.statement) continue;  // only spaces or comments were left
    if (SqliteFailure failure = step_to_end(db, prepared.statement.get(), nullptr)) return failure;
  }
  return std::nullopt;
}

SqliteFailure for_each_row(sqlite3* db, std::string_view sql,
                           std::initializer_list<SqlValue> values,
                           const std::function<void(sqlite3_stmt*)>& on_row) {
  PreparedStatement prepared = prepare(db, sql, values);
  if (prepared.failure) return prepared.failure;
  return step_to_end(db, prepared.statement.get(), on_row);
}

SqliteFailure for_each_row(sqlite3* db, std::string_view sql,
                           const std::function<void(sqlite3_stmt*)>& on_row) {
  return for_each_row(db, sql, {}, on_row);
}

PreparedStatement prepare_query(sqlite3* db, std::string_view sql) { return prepare(db, sql, {}); }

SqliteFailure for_each_row(sqlite3* db, sqlite3_stmt* statement,
                           const std::function<void(sqlite3_stmt*)>& on_row) {
  return step_to_end(db, statement, on_row);
}

std::optional<std::string> column_text(sqlite3_stmt* row, int index) {
  if (sqlite3_column_type(row, index) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, index));
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(row, index)));
}

}  // namespace marlune
