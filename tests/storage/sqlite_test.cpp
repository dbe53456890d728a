#include "storage/sqlite.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/sandbox_fs.hpp"

namespace marlune {
namespace {

constexpr const char* kDirectory = "/tmp/untrusted";
constexpr const char* kFile = "/tmp/untrusted/file.db";
constexpr int kReadWrite = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

// A file as another app may leave it, made through an ordinary connection.
void make_database(const std::vector<std::string>& statements) {
  OpenedDatabase opened = open_database(kFile, kReadWrite);
  ASSERT_TRUE(opened.connection) << opened.failure;
  for (const std::string& sql : statements) {
    const SqliteFailure failure = execute(opened.connection.get(), sql);
    ASSERT_FALSE(failure) << sql << ": " << *failure;
  }
}

// What `sql` gives on the file opened as untrusted: its failure, or "ok" and the rows' first
// column joined by commas.
std::string run_untrusted(const std::string& sql,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  OpenedDatabase opened = open_untrusted_database(kFile, kReadWrite, limit);
  if (!opened.connection) return opened.failure;
  std::string rows;
  const SqliteFailure failure =
      within_bound(opened, for_each_row(opened.connection.get(), sql, [&rows](sqlite3_stmt* row) {
                     rows += "," + column_text(row, 0).value_or("<not text>");
                   }));
  return failure ? *failure : "ok" + rows;
}

class UntrustedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(kDirectory);
    test::make_directories(kDirectory);
  }
  void TearDown() override { std::filesystem::remove_all(kDirectory); }
};

TEST_F(UntrustedFile, SchemaOfAnotherAppRunsNothingAndHoldsNoHugeValue) {
  struct Case {
    const char* name;
    std::vector<std::string> schema;
    const char* sql;
    const char* outcome;
  };
  const Case cases[] = {
      {"a trigger does not fire",
       {"CREATE TABLE t (a)", "CREATE TABLE log (a)",
        "CREATE TRIGGER planted AFTER INSERT ON t BEGIN INSERT INTO log VALUES ('fired'); END"},
       "INSERT INTO t VALUES ('x') RETURNING (SELECT CAST(count(*) AS TEXT) FROM log)",
       "ok,0"},
      {"a view is refused",
       {"CREATE VIEW v AS SELECT 'from the view'"},
       "SELECT * FROM v",
       "access to view \"v\" prohibited"},
      {"a generated column of a blob past the value limit",
       {"CREATE TABLE t (a)", "INSERT INTO t VALUES (1)",
        "ALTER TABLE t ADD COLUMN b AS (zeroblob(2000000))"},
       "SELECT b FROM t",
       "string or blob too big"},
      {"a value within the limit",
       {"CREATE TABLE t (a)", "INSERT INTO t VALUES (1)",
        "ALTER TABLE t ADD COLUMN b AS (zeroblob(999999))"},
       "SELECT CAST(length(b) AS TEXT) FROM t",
       "ok,999999"},
      {"a long pattern in a generated column",
       {"CREATE TABLE t (a)", "INSERT INTO t VALUES (1)",
        "ALTER TABLE t ADD COLUMN b AS (printf('%.*c', 100000, 'a') LIKE printf('%.*c', 51, '%'))"},
       "SELECT b FROM t",
       "LIKE or GLOB pattern too complex"},
      {"no other file is attached",
       {"CREATE TABLE t (a)"},
       "ATTACH '/tmp/untrusted/other.db' AS other",
       "too many attached databases - max 0"},
      {"defensive mode keeps the journal",
       {"CREATE TABLE t (a)"},
       "PRAGMA journal_mode = OFF",
       "ok,delete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(kFile);
    make_database(c.schema);
    EXPECT_EQ(run_untrusted(c.sql), c.outcome);
  }
}

// What the shape checks say of the table t on the file: "ok" or the refusal.
struct Shapes {
  std::string read;   // refuse_computed_reads
  std::string plain;  // refuse_unless_plain_columns with two columns
};

Shapes shapes_of_t() {
  OpenedDatabase opened = open_untrusted_database(kFile, kReadWrite, std::chrono::seconds(10));
  if (!opened.connection) return {opened.failure, opened.failure};
  sqlite3* db = opened.connection.get();
  return {refuse_computed_reads(db, "t").value_or("ok"),
          refuse_unless_plain_columns(db, "t", 2).value_or("ok")};
}

// A row's read or write computes nothing that the file says but for the refused shapes; the
// huge printf in them would take seconds no deadline can stop.
TEST_F(UntrustedFile, ShapesThatComputeARowAreRefused) {
  const std::string huge = "printf('%.*c', 2147483647, 'x')";
  struct Case {
    std::vector<std::string> schema;
    Shapes outcome;
  };
  const Case cases[] = {
      {{"CREATE TABLE t (musicname TEXT, count INTEGER)"}, {"ok", "ok"}},
      {{"CREATE TABLE T (musicname TEXT, count INTEGER)"}, {"ok", "ok"}},
      {{"create table t(musicname text not null unique, count integer)",
        "CREATE INDEX by_name ON t (musicname COLLATE NOCASE)"},
       {"ok", "ok"}},
      {{"CREATE TABLE t (a PRIMARY KEY, b) WITHOUT ROWID"}, {"ok", "ok"}},
      {{"CREATE TABLE other (a CHECK (" + huge + " IS NULL))", "CREATE TABLE t (a, b)"},
       {"ok", "ok"}},
      {{"CREATE TABLE t (a, b, c)"}, {"ok", "table t has 3 columns, not 2"}},
      {{"CREATE TABLE t (a)"}, {"ok", "table t has 1 columns, not 2"}},
      {{"CREATE TABLE t (a, b CHECK (" + huge + " IS NULL))"},
       {"ok", "table t has a CHECK constraint"}},
      {{"CREATE TABLE t (a, b, cHeCk (" + huge + " IS NULL))"},
       {"ok", "table t has a CHECK constraint"}},
      {{"CREATE TABLE T (a, b CHECK (b > 0))", "CREATE INDEX spin ON T (lower(a))"},
       {"ok", "table t has a CHECK constraint"}},
      {{"CREATE VIRTUAL TABLE T USING fts5(a, b)"},
       {"table t is a virtual table", "table t is a virtual table"}},
      {{"CREATE TABLE t (a, b)", "CREATE INDEX spin ON t (" + huge + ")"},
       {"ok", "table t has an index on an expression"}},
      {{"CREATE TABLE t (a, b)", "CREATE INDEX spin ON t (a, lower(b))"},
       {"ok", "table t has an index on an expression"}},
      {{"CREATE TABLE t (a, b)", "CREATE INDEX spin ON t (a) WHERE " + huge + " IS NULL"},
       {"ok", "table t has a partial index"}},
      {{"CREATE TABLE t (a, b NOT NULL ON CONFLICT REPLACE DEFAULT (" + huge + "))"},
       {"ok", "table t has a column with a default"}},
      {{"CREATE TABLE t (a, b DEFAULT 0)"}, {"ok", "table t has a column with a default"}},
      {{"CREATE TABLE t (a)", "ALTER TABLE t ADD COLUMN b AS (" + huge + ")"},
       {"table t has a generated column", "table t has a generated column"}},
      {{"CREATE VIRTUAL TABLE t USING fts5(a, b)"},
       {"table t is a virtual table", "table t is a virtual table"}},
      {{"CREATE TABLE other (a)"}, {"ok", "ok"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema.back());
    std::filesystem::remove(kFile);
    make_database(c.schema);
    const Shapes found = shapes_of_t();
    EXPECT_EQ(found.read, c.outcome.read);
    EXPECT_EQ(found.plain, c.outcome.plain);
  }
}

TEST_F(UntrustedFile, WorkStopsAtItsDeadline) {
  make_database({"CREATE TABLE t (a)"});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_untrusted("WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
                          "SELECT count(*) FROM r",
                          std::chrono::seconds(1)),
            "still running after 1 s, stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// Nothing but a regular file is opened, neither by the check nor by SQLite: a named pipe would
// block an open for reading until a writer came, and reads from it or from a device for ever.
TEST_F(UntrustedFile, WhatIsNotARegularFileFailsWithoutBlocking) {
  ASSERT_EQ(::mkfifo("/tmp/untrusted/pipe.db", 0666), 0);
  std::filesystem::create_symlink("/dev/zero", "/tmp/untrusted/device.db");
  test::make_directories("/tmp/untrusted/directory.db");
  const std::pair<const char*, const char*> cases[] = {
      {"/tmp/untrusted/pipe.db", "not a regular file but a named pipe"},
      {"/tmp/untrusted/device.db", "not a regular file but a character device"},
      {"/tmp/untrusted/directory.db", "not a regular file but a directory"},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    const OpenedDatabase opened = open_untrusted_database(path, kReadWrite, std::chrono::seconds(1));
    EXPECT_FALSE(opened.connection);
    EXPECT_EQ(opened.failure, reason);
  }
  // A journal beside a sound file that is a named pipe: SQLite's own open of it is refused.
  make_database({"CREATE TABLE t (a)", "INSERT INTO t VALUES ('row')"});
  ASSERT_EQ(::mkfifo("/tmp/untrusted/file.db-journal", 0666), 0);
  EXPECT_EQ(run_untrusted("SELECT a FROM t"), "unable to open database file");
}

// The rows that `sql` gives on `db` with `values` bound, each as its columns' texts or "NULL".
std::string rows_of(sqlite3* db, std::string_view sql, std::initializer_list<SqlValue> values) {
  std::string rows;
  const SqliteFailure failure = for_each_row(db, sql, values, [&rows](sqlite3_stmt* row) {
    for (int column = 0; column < sqlite3_column_count(row); ++column) {
      rows += (column == 0 ? "" : ",") + column_text(row, column).value_or("NULL");
    }
    rows += ";";
  });
  return failure ? *failure : rows;
}

TEST(SqliteStatements, BoundValuesMayBeNullAndScriptsStopAtTheirFirstFailure) {
  OpenedDatabase opened = open_database(":memory:", kReadWrite);
  ASSERT_TRUE(opened.connection) << opened.failure;
  sqlite3* db = opened.connection.get();
  const std::optional<std::string> none;
  const std::optional<std::string> text = "a";
  EXPECT_EQ(rows_of(db, "SELECT ?1, ?2, typeof(?3)", {nullable(none), nullable(text), 7}),
            "NULL,a,integer;");

  EXPECT_FALSE(execute_script(db, "CREATE TABLE t (a TEXT);\nINSERT INTO t VALUES ('x');\n-- end"));
  EXPECT_EQ(execute_script(db,
                           "INSERT INTO t VALUES ('y'); INSERT INTO missing VALUES (1); "
                           "INSERT INTO t VALUES ('z')"),
            "no such table: missing");
  EXPECT_EQ(rows_of(db, "SELECT a FROM t ORDER BY a", {}), "x;y;");
}

}  // namespace
}  // namespace marlune
