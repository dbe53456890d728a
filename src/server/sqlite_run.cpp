#include "server/sqlite_run.hpp"

#include <memory>

#include "storage/sqlite.hpp"

namespace marlune::server {

namespace {

std::string reason(sqlite3* db, int code) {
  if (sqlite3_errcode(db) == code) return sqlite3_errmsg(db);
  return sqlite3_errstr(code);
}

int bind(sqlite3_stmt* statement, int index, const Bound& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    return sqlite3_bind_int64(statement, index, *number);
  }
  if (const auto* text = std::get_if<std::string_view>(&value)) {
    return sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()),
                             SQLITE_TRANSIENT);
  }
  return sqlite3_bind_null(statement, index);
}

}  // namespace

Bound nullable(const std::optional<std::string>& text) {
  if (!text) return std::monostate{};
  return std::string_view(*text);
}

SqlFailure run(sqlite3* db, std::string_view sql, std::initializer_list<Bound> values,
               const std::function<void(sqlite3_stmt*)>& on_row) {
  sqlite3_stmt* raw = nullptr;
  int code = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  const SqliteStatement statement(raw);
  if (code != SQLITE_OK) return reason(db, code);
  int index = 1;
  for (const Bound& value : values) {
    if ((code = bind(raw, index++, value)) != SQLITE_OK) return reason(db, code);
  }
  while ((code = sqlite3_step(raw)) == SQLITE_ROW) {
    if (on_row) on_row(raw);
  }
  if (code != SQLITE_DONE) return reason(db, code);
  return std::nullopt;
}

SqlFailure run_script(sqlite3* db, std::string_view script) {
  const std::string text(script);
  char* message = nullptr;
  const int code = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
  const std::unique_ptr<char, decltype(&sqlite3_free)> owned(message, sqlite3_free);
  if (code == SQLITE_OK) return std::nullopt;
  return message != nullptr ? std::string(message) : reason(db, code);
}

}  // namespace marlune::server
