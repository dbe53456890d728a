#include "storage/catalogue.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/console.hpp"
#include "base/fatal.hpp"
#include "base/unique_fd.hpp"
#include "storage/locations.hpp"
#include "storage/sqlite.hpp"
#include "storage/working_directory.hpp"

namespace marlune {

namespace {

constexpr std::string_view kCataloguePath = "/assets/marlune/music.db";
constexpr std::string_view kSelectAll = "SELECT * FROM music";
constexpr std::string_view kNullAlbumName = "Music";       // stands for a NULL album
constexpr std::string_view kDownloadSuffix = ".download";  // the body before it becomes music.db

// Positions of an entry's fields in a row of `music`; a row needs at least kColumnsNeeded.
constexpr int kNameColumn = 0;
constexpr int kVideoIdColumn = 1;
constexpr int kArtistColumn = 4;
constexpr int kAlbumColumn = 5;
constexpr int kTitleColumn = 6;
constexpr int kColumnsNeeded = 7;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Writes `body` to a temporary file beside `path`, flushes it to disk and renames it onto
// `path`, so that no partial file ever stands as `path`. A failure removes the temporary file.
bool store_whole(const std::string& path, std::string_view body) {
  const std::string temporary = path + std::string(kDownloadSuffix);
  bool stored = false;
  {
    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    stored = file.valid() && write_all(file.get(), body) && ::fsync(file.get()) == 0;
  }
  stored = stored && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!stored) ::unlink(temporary.c_str());
  return stored;
}

// Only a final status of 200-299 brings a catalogue: an error page stored as music.db would
// never be replaced.
bool download_catalogue(const std::string& url, const HttpSettings& settings) {
  const HttpResult result = http_exchange({"GET", url, {}, {}}, settings);
  if (!result.response || result.response->status < 200 || result.response->status > 299) {
    return false;
  }
  return store_whole(working_file_path(kCatalogueFileName), result.response->body);
}

// The video identifier keeps its SQL value; a blob has none.
std::optional<VideoId> video_id_of(sqlite3_stmt* row) {
  switch (sqlite3_column_type(row, kVideoIdColumn)) {
    case SQLITE_NULL:
      return VideoId{};
    case SQLITE_INTEGER:
      return VideoId{static_cast<std::int64_t>(sqlite3_column_int64(row, kVideoIdColumn))};
    case SQLITE_FLOAT:
      return VideoId{sqlite3_column_double(row, kVideoIdColumn)};
    case SQLITE_TEXT:
      return VideoId{*column_text(row, kVideoIdColumn)};
    default:
      return std::nullopt;
  }
}

// None for a row that can neither match nor be counted: a name, title or artist that is not a
// text, an album that is neither NULL nor a text, or a blob as video identifier.
std::optional<CatalogueEntry> entry_of(sqlite3_stmt* row) {
  const int album_type = sqlite3_column_type(row, kAlbumColumn);
  if (album_type != SQLITE_NULL && album_type != SQLITE_TEXT) return std::nullopt;
  std::optional<std::string> name = column_text(row, kNameColumn);
  std::optional<VideoId> video_id = video_id_of(row);
  std::optional<std::string> artist = column_text(row, kArtistColumn);
  std::optional<std::string> title = column_text(row, kTitleColumn);
  if (!name || !video_id || !artist || !title) return std::nullopt;
  return CatalogueEntry{std::move(*name), std::move(*video_id), std::move(*artist),
                        column_text(row, kAlbumColumn), std::move(*title)};
}

// The catalogue is data from the network: read-only, with SQLite's defences for untrusted files.
SqliteFailure read_entries(const std::string& path, std::vector<CatalogueEntry>& entries) {
  OpenedDatabase opened = open_database(path, SQLITE_OPEN_READONLY);
  if (!opened.connection) return opened.failure;
  sqlite3* db = opened.connection.get();
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  PreparedStatement query = prepare_query(db, kSelectAll);
  if (query.failure) return query.failure;
  const int columns = sqlite3_column_count(query.statement.get());
  if (columns < kColumnsNeeded) {
    return "table music has " + std::to_string(columns) + " columns, fewer than " +
           std::to_string(kColumnsNeeded);
  }
  return for_each_row(db, query.statement.get(), [&entries](sqlite3_stmt* row) {
    if (std::optional<CatalogueEntry> entry = entry_of(row)) entries.push_back(std::move(*entry));
  });
}

}  // namespace

std::string full_name(const CatalogueEntry& entry) {
  const std::string_view album = entry.filealbumname ? *entry.filealbumname : kNullAlbumName;
  std::string name;
  name.reserve(entry.filemusictitle.size() + entry.fileartistname.size() + album.size() + 4);
  name.append(entry.filemusictitle).append(", ").append(entry.fileartistname).append(", ");
  name.append(album);
  return name;
}

std::string default_catalogue_url() {
  return "https://" MARLUNE_CATALOGUE_HOST + std::string(kCataloguePath);
}

std::vector<CatalogueEntry> get_db_values(const std::string& url) {
  return get_db_values(url, default_http_settings());
}

std::vector<CatalogueEntry> get_db_values(const std::string& url, const HttpSettings& settings) {
  if (!path_exists(working_file_path(kCatalogueFileName)) && !download_catalogue(url, settings)) {
    say("Could not download the database.");
    throw FatalEnd{};
  }
  std::vector<CatalogueEntry> entries;
  if (SqliteFailure failure = read_entries(working_file_path(kCatalogueFileName), entries)) {
    say("Could not load the catalogue: " + *failure);
    return {};
  }
  return entries;
}

}  // namespace marlune
