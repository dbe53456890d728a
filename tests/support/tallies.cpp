#include "support/tallies.hpp"

#include <gtest/gtest.h>

#include "storage/sqlite.hpp"

namespace marlune::test {

std::vector<Tally> tallies(const std::string& store) {
  std::vector<Tally> rows;
  OpenedDatabase opened = open_database(store, SQLITE_OPEN_READONLY);
  EXPECT_TRUE(opened.connection) << opened.failure;
  if (!opened.connection) return rows;
  const SqliteFailure failure = for_each_row(
      opened.connection.get(), "SELECT musicname, count FROM count ORDER BY rowid",
      [&rows](sqlite3_stmt* row) {
        rows.emplace_back(column_text(row, 0).value_or("<not text>"), sqlite3_column_int64(row, 1));
      });
  EXPECT_FALSE(failure) << *failure;
  return rows;
}

}  // namespace marlune::test
