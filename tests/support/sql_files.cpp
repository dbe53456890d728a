#include "support/sql_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "storage/sqlite.hpp"
#include "support/sandbox_fs.hpp"

namespace marlune::test {

void run_sql(const std::string& path, const std::vector<std::string>& statements) {
  OpenedDatabase opened = open_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(opened.connection) << path << ": " << opened.failure;
  for (const std::string& statement : statements) {
    const SqliteFailure failure = execute(opened.connection.get(), statement);
    ASSERT_FALSE(failure) << statement << ": " << *failure;
  }
}

std::vector<std::string> catalogue_statements(const std::vector<std::string>& rows) {
  std::vector<std::string> statements = {kMusicTable};
  for (const std::string& row : rows) statements.push_back("INSERT INTO music VALUES " + row);
  return statements;
}

void write_with_hot_journal(const std::string& path, const std::vector<std::string>& statements,
                            const std::string& cut_off) {
  // The writer's own files are copied while its transaction is open: no lock of this process
  // holds the copy, so its journal is hot.
  const std::string writing = "/tmp/hot-journal.db";
  std::filesystem::remove(writing);
  std::filesystem::remove(writing + "-journal");
  run_sql(writing, statements);
  OpenedDatabase opened = open_database(writing, SQLITE_OPEN_READWRITE);
  sqlite3* db = opened.connection.get();
  ASSERT_TRUE(db) << opened.failure;
  ASSERT_FALSE(execute(db, "BEGIN"));
  ASSERT_FALSE(execute(db, cut_off)) << cut_off;
  ASSERT_EQ(sqlite3_db_cacheflush(db), SQLITE_OK);
  const auto overwrite = std::filesystem::copy_options::overwrite_existing;
  std::filesystem::copy_file(writing, path, overwrite);
  std::filesystem::copy_file(writing + "-journal", path + "-journal", overwrite);
  opened.connection.reset();
  std::filesystem::remove(writing);
}

std::string database_bytes(const std::vector<std::string>& statements) {
  const std::string path = "/tmp/database-bytes.db";
  std::filesystem::remove(path);
  run_sql(path, statements);
  std::string bytes = read_file(path);
  std::filesystem::remove(path);
  return bytes;
}

std::string schema_of(const std::string& path) {
  OpenedDatabase opened = open_database(path, SQLITE_OPEN_READONLY);
  EXPECT_TRUE(opened.connection) << path << ": " << opened.failure;
  if (!opened.connection) return {};
  std::string schema;
  const SqliteFailure failure = for_each_row(
      opened.connection.get(), "SELECT sql FROM sqlite_schema WHERE sql IS NOT NULL",
      [&schema](sqlite3_stmt* row) { schema += column_text(row, 0).value_or("") + ";\n"; });
  EXPECT_FALSE(failure) << *failure;
  return schema;
}

}  // namespace marlune::test
