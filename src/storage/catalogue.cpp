#include "storage/catalogue.hpp"

#include <algorithm>
#include <new>
#include <string_view>

#include "base/console.hpp"
#include "base/fatal.hpp"
#include "base/limits.hpp"
#include "storage/catalogue_columns.hpp"
#include "storage/catalogue_download.hpp"
#include "storage/locations.hpp"
#include "storage/sqlite.hpp"
#include "storage/working_directory.hpp"

namespace marlune {

namespace {

constexpr std::string_view kSelectAll = "SELECT * FROM music";
constexpr std::string_view kLargestRowid = "SELECT max(rowid) FROM music";

// Where a missing music.db is downloaded from, asked only once it is missing.
// The download goes where the working directory is now, from where `source` says now.
bool download_into_place(const CatalogueSource& source, const HttpSettings& settings) {
  const Result<std::string> url = catalogue_url_now(source);
  if (!url.value) {
    explain("no catalogue download: " + url.failure);
    return false;
  }
  try {
    return download_catalogue(*url.value, working_file_path(kCatalogueFileName), settings);
  } catch (const NoWorkingDirectory&) {
    return false;  // its own messages are out; the download's failure message follows
  }
}

// Rows are read through each column's value: one library call per column rather than three,
// which keeps a walk close to the cost of stepping alone. Safe, as no other thread uses the
// connection.
struct Column {
  sqlite3_value* value;
  int type;  // SQLITE_TEXT, SQLITE_NULL, ...
};

Column column_at(sqlite3_stmt* row, int index) {
  sqlite3_value* value = sqlite3_column_value(row, index);
  return {value, sqlite3_value_type(value)};
}

struct RowColumns {
  Column name, video_id, artist, album, title;
};

RowColumns columns_of(sqlite3_stmt* row) {
  return {column_at(row, kNameColumn), column_at(row, kVideoIdColumn),
          column_at(row, kArtistColumn), column_at(row, kAlbumColumn),
          column_at(row, kTitleColumn)};
}

// False for a row that can neither match nor be counted: a name, title or artist that is not a
// text, an album that is neither NULL nor a text, or a blob as video identifier.
bool gives_entry(const RowColumns& row) {
  return row.name.type == SQLITE_TEXT && row.artist.type == SQLITE_TEXT &&
         row.title.type == SQLITE_TEXT &&
         (row.album.type == SQLITE_NULL || row.album.type == SQLITE_TEXT) &&
         row.video_id.type != SQLITE_BLOB;
}

// The bytes of a value that holds a text.
std::string_view text_of(const Column& column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(column.value));
  return {text, static_cast<std::size_t>(sqlite3_value_bytes(column.value))};
}

// The video identifier keeps its SQL value: a text, a number or NULL.
VideoId video_id_of(const Column& column) {
  switch (column.type) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_value_int64(column.value));
    case SQLITE_FLOAT:
      return sqlite3_value_double(column.value);
    case SQLITE_TEXT:
      return std::string(text_of(column));
    default:
      return {};
  }
}

// Fields are filled in place, so no text is copied twice.
void add_entry(sqlite3_stmt* statement, std::vector<CatalogueEntry>& entries) {
  const RowColumns row = columns_of(statement);
  if (!gives_entry(row)) return;
  CatalogueEntry& entry = entries.emplace_back();
  entry.listmusicname = text_of(row.name);
  entry.listvideoid = video_id_of(row.video_id);
  entry.fileartistname = text_of(row.artist);
  if (row.album.type == SQLITE_TEXT) entry.filealbumname.emplace(text_of(row.album));
  entry.filemusictitle = text_of(row.title);
}

// About how many rows the walk will see, so that the list is allocated once: growing it row by
// row costs more than reading the rows. The largest rowid takes a few page reads where counting
// reads the whole table; it is exact unless rows were deleted, and 0 when there is none.
std::size_t expected_rows(sqlite3* db) {
  std::int64_t rows = 0;
  for_each_row(db, kLargestRowid,
               [&rows](sqlite3_stmt* row) { rows = sqlite3_column_int64(row, 0); });
  return static_cast<std::size_t>(std::clamp<std::int64_t>(rows, 0, kMostRowsReserved));
}

// What the entries loaded so far take in memory, near enough.
std::size_t bytes_of(const CatalogueEntry& entry) {
  const auto* video_id = std::get_if<std::string>(&entry.listvideoid);
  return sizeof entry + entry.listmusicname.size() + (video_id ? video_id->size() : 0) +
         entry.fileartistname.size() + (entry.filealbumname ? entry.filealbumname->size() : 0) +
         entry.filemusictitle.size();
}

SqliteFailure walk_query(sqlite3* db, sqlite3_stmt* query, std::vector<CatalogueEntry>& entries) {
  std::size_t bytes = 0;
  SqliteFailure failure = for_each_row(db, query, [&](sqlite3_stmt* row) {
    const std::size_t before = entries.size();
    add_entry(row, entries);
    if (entries.size() > before) bytes += bytes_of(entries.back());
    if (bytes > kMostCatalogueBytes) sqlite3_interrupt(db);
  });
  if (failure && bytes > kMostCatalogueBytes) {
    return "its songs take more than " + std::to_string(kMostCatalogueBytes >> 20) + " MiB";
  }
  return failure;
}

SqliteFailure walk_table(sqlite3* db, std::vector<CatalogueEntry>& entries) {
  // One pass reads each page once, so a small page cache costs no speed and keeps memory down.
  execute(db, "PRAGMA cache_size = -" + std::to_string(kCataloguePageCacheKib));  // KiB
  if (SqliteFailure refused = refuse_computed_reads(db, kCatalogueTable)) return refused;
  PreparedStatement query = prepare_query(db, kSelectAll);
  if (query.failure) return query.failure;
  const int columns = sqlite3_column_count(query.statement.get());
  if (columns < kCatalogueColumnCount) {
    return "table music has " + std::to_string(columns) + " columns, fewer than " +
           std::to_string(kCatalogueColumnCount);
  }
  entries.reserve(expected_rows(db));
  return walk_query(db, query.statement.get(), entries);
}

// The catalogue is a file that other apps can write: opened with SQLite's defences for untrusted
// files. It is opened for writing where it can be, so that a hot journal is rolled back as
// SQLite does by default; SQLite itself falls back to reading a file it may not write.
SqliteFailure read_entries(const std::string& path, std::vector<CatalogueEntry>& entries) {
  OpenedDatabase opened =
      open_untrusted_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, kWalkDeadline);
  if (!opened.connection) return opened.failure;
  return within_bound(opened, walk_table(opened.connection.get(), entries));
}

// Writes every failure's reason to standard error, and prints one line per run of failures.
void report_load_failure(CatalogueFailureMemory& memory, const std::string& path,
                         const std::string& reason) {
  explain("cannot load the catalogue " + path + ": " + reason);
  if (reason == memory.printed_reason) return;
  memory.printed_reason = reason;
  say("Could not load the catalogue: " + reason);
}

}  // namespace

CatalogueRead read_catalogue(const std::string& path) {
  CatalogueRead read;
  try {
    read.failure = read_entries(path, read.entries);
  } catch (const std::bad_alloc&) {
    read.failure = "out of memory";
  }
  if (read.failure) read.entries = {};
  return read;
}

std::optional<std::vector<CatalogueEntry>> get_db_values(const CatalogueSource& source,
                                                         const HttpSettings& settings,
                                                         CatalogueFailureMemory& memory) {
  if (!path_exists(working_file_path(kCatalogueFileName)) &&
      !download_into_place(source, settings)) {
    say("Could not download the database.");
    throw FatalEnd{};
  }
  const std::string path = working_file_path(kCatalogueFileName);
  CatalogueRead read = read_catalogue(path);
  if (read.failure) {
    report_load_failure(memory, path, *read.failure);
    return std::nullopt;
  }
  memory.printed_reason.clear();
  return std::move(read.entries);
}

}  // namespace marlune
