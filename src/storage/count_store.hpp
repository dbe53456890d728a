// The play count store: count.db in the working directory, one tally per song name. Rows are
// only added with a count of 1 or raised by 1; nothing is ever lowered or removed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "storage/sqlite.hpp"

namespace marlune {

// One row of the table `count` as it is read back; `musicname` is none when the column does
// not hold a text, since such a row can never be a song's tally.
struct CountRow {
  std::optional<std::string> musicname;
  std::int64_t count = 0;
};

// Calls `on_row` for each row of the table `count` on `db`, once the table has been found to be
// as the service makes it: two plain columns, so that no read or write of a row computes what
// the file says (refuse_unless_plain_columns). The one way the store's rows are read.
SqliteFailure for_each_count_row(sqlite3* db, const std::function<void(CountRow)>& on_row);

// Sets `rows` to the number of rows of the table `count` on `db`, checked first as
// for_each_count_row checks it. SQLite counts them from the table's pages without reading one,
// so a store past a bound is known long before its rows could be read.
SqliteFailure count_store_rows(sqlite3* db, std::int64_t& rows);

// Creates count.db with its empty table when nothing exists at its path; an existing file is
// left untouched. A failure prints one line and the service goes on.
void create_count_store();

// Adds one play to the tally of `name`: a new row (name, 1), or every row of that name raised
// by 1. Reading and writing form one immediate transaction, so no other writer can slip a
// duplicate row in between, and a missing table is created again rather than the play lost.
// The file is untrusted (no trigger or view of another app runs) and the record ends within
// its deadline. True once the play is committed; any failure commits nothing, writes its
// reason to standard error, prints one line and gives false, so the play can be recorded later.
bool record_play(const std::string& name);

}  // namespace marlune
