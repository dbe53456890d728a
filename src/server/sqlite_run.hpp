// Statements on the server's own SQLite files (its store, the music.db it publishes): fixed
// texts with NULLs, integers and texts bound as positional parameters, each result row handed
// to a callback, every failure SQLite's own one-line reason.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace marlune::server {

// None on success, else SQLite's reason.
using SqlFailure = std::optional<std::string>;

// A value bound to one positional parameter: NULL, an integer or a text.
using Bound = std::variant<std::monostate, std::int64_t, std::string_view>;

// NULL for none.
Bound nullable(const std::optional<std::string>& text);

// Runs `sql` with `values` bound, calling `on_row` for each result row.
SqlFailure run(sqlite3* db, std::string_view sql, std::initializer_list<Bound> values = {},
               const std::function<void(sqlite3_stmt*)>& on_row = {});

// Runs every statement of the fixed `script` in turn (no values bound).
SqlFailure run_script(sqlite3* db, std::string_view script);

}  // namespace marlune::server
