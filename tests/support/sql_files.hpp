// The tests' one way to make and read SQLite files (music.db, count.db and hostile variants of
// them): statements run through the service's own SQLite wrapper, never a command-line shell, and
// the catalogue's table in the publisher's layout. A statement that fails fails the test.
#pragma once

#include <string>
#include <vector>

#include "storage/catalogue_columns.hpp"

namespace marlune::test {

// The table `music` as the publisher makes it: the service reads columns 1, 2, 5, 6 and 7.
inline const std::string kMusicTable = catalogue_table_definition();

// The table `count` as the service creates it.
inline constexpr const char* kCountTable = "CREATE TABLE count (musicname TEXT, count INTEGER)";

// Runs each statement in turn on the database at `path`, which is made when missing.
void run_sql(const std::string& path, const std::vector<std::string>& statements);

// kMusicTable, then one "INSERT INTO music VALUES ROW" per row, such as
// "('Song', 'v1', 'f', 'p', 'Artist', 'Album', 'Title')".
std::vector<std::string> catalogue_statements(const std::vector<std::string>& rows);

// The database made by `statements` at `path`, with the write `cut_off` left half done: its
// changed pages in the file and a hot journal beside it, as a writer killed before its commit
// leaves them.
void write_with_hot_journal(const std::string& path, const std::vector<std::string>& statements,
                            const std::string& cut_off);

// The bytes of a new database made by `statements`, to be served or written elsewhere.
std::string database_bytes(const std::vector<std::string>& statements);

// The statements that made the database's schema, each followed by ";\n", in the order SQLite
// keeps them: what `sqlite3 PATH .schema` prints.
std::string schema_of(const std::string& path);

}  // namespace marlune::test
