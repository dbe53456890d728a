#include "storage/sqlite.hpp"

namespace marlune {

namespace {

std::string reason(sqlite3* db, int code) {
  if (db != nullptr && sqlite3_errcode(db) == code) return sqlite3_errmsg(db);
  return sqlite3_errstr(code);
}

PreparedStatement prepare(sqlite3* db, std::string_view sql,
                          std::initializer_list<SqlValue> values) {
  sqlite3_stmt* raw = nullptr;
  const int code = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  SqliteStatement statement(raw);
  if (code != SQLITE_OK) return {nullptr, reason(db, code)};
  int index = 1;
  for (const SqlValue& value : values) {
    const int bound =
        std::holds_alternative<std::int64_t>(value)
            ? sqlite3_bind_int64(raw, index, std::get<std::int64_t>(value))
            : sqlite3_bind_text(raw, index, std::get<std::string_view>(value).data(),
                                static_cast<int>(std::get<std::string_view>(value).size()),
                                SQLITE_TRANSIENT);
    if (bound != SQLITE_OK) return {nullptr, reason(db, bound)};
    ++index;
  }
  return {std::move(statement), std::nullopt};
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

}  // namespace

OpenedDatabase open_database(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int code = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  SqliteConnection connection(raw);
  if (code != SQLITE_OK) return {nullptr, reason(raw, code)};
  sqlite3_busy_timeout(raw, kBusyTimeoutMilliseconds);
  return {std::move(connection), {}};
}

SqliteFailure execute(sqlite3* db, std::string_view sql, std::initializer_list<SqlValue> values) {
  PreparedStatement prepared = prepare(db, sql, values);
  if (prepared.failure) return prepared.failure;
  return step_to_end(db, prepared.statement.get(), nullptr);
}

SqliteFailure for_each_row(sqlite3* db, std::string_view sql,
                           const std::function<void(sqlite3_stmt*)>& on_row) {
  PreparedStatement prepared = prepare_query(db, sql);
  if (prepared.failure) return prepared.failure;
  return step_to_end(db, prepared.statement.get(), on_row);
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
