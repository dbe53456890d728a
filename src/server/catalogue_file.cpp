#include "server/catalogue_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "server/secrets.hpp"
#include "storage/catalogue_columns.hpp"
#include "storage/locations.hpp"
#include "storage/sqlite.hpp"

namespace marlune::server {

namespace {

constexpr std::string_view kInsertSong = "INSERT INTO music VALUES (?, ?, NULL, NULL, ?, ?, ?)";
// The ETag holds this many hexadecimal digits of the file's SHA-256.
constexpr std::size_t kEtagHashDigits = 16;

// The song's fields at the positions the phones read them.
SqliteFailure insert_song(sqlite3* db, const CatalogueSong& song) {
  static_assert(kNameColumn == 0 && kVideoIdColumn == 1 && kArtistColumn == 4 &&
                    kAlbumColumn == 5 && kTitleColumn == 6,
                "kInsertSong binds the fields at these positions");
  return execute(db, kInsertSong,
                 {song.name, song.videoid, song.artist, nullable(song.album), song.title});
}

SqliteFailure write_database(const std::string& path, const Catalogue& catalogue) {
  OpenedDatabase opened =
      open_database(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!opened.connection) return opened.failure;
  sqlite3* db = opened.connection.get();
  SqliteFailure failure = execute(db, "BEGIN");
  if (!failure) failure = execute(db, catalogue_table_definition());
  for (const CatalogueSong& song : catalogue.songs) {
    if (failure) break;
    failure = insert_song(db, song);
  }
  if (!failure) failure = execute(db, "COMMIT");
  return failure;
}

// Removes what an earlier build left at `path`; the reason when something stays there.
std::optional<std::string> leftover_removed(const std::string& path) {
  std::error_code error;
  std::filesystem::remove(path, error);
  if (!error) return std::nullopt;
  std::error_code ignored;
  if (std::filesystem::symlink_status(path, ignored).type() ==
      std::filesystem::file_type::not_found)
    return std::nullopt;
  return "cannot remove " + path + ", left by an earlier build: " + error.message();
}

// A new empty file at `path`, which SQLite takes as an empty database: made here, so that a
// directory that refuses it gives the system's reason.
std::optional<std::string> created_empty(const std::string& path) {
  const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (file.valid()) return std::nullopt;
  return "cannot create " + path + ": " + std::generic_category().message(errno);
}

std::optional<std::string> file_bytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  if (!(bytes << file.rdbuf())) return std::nullopt;
  return std::move(bytes).str();
}

// The weak form W/"x" matches "x" too, as If-None-Match compares.
bool names_etag(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.substr(0, 2) == "W/") item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
  }
  return false;
}

// The bytes of `catalogue` written as a database at `temporary`, a fresh file.
Result<std::string> written_aside(const Catalogue& catalogue, const std::string& temporary) {
  std::optional<std::string> refused = leftover_removed(temporary);
  if (!refused) refused = created_empty(temporary);
  if (refused) return failed_with<std::string>(*refused);
  if (SqliteFailure failure = write_database(temporary, catalogue)) {
    return failed_with<std::string>("cannot write " + temporary + ": " + *failure);
  }
  std::optional<std::string> bytes = file_bytes(temporary);
  if (!bytes) return failed_with<std::string>("cannot read " + temporary + " back");
  return {std::move(bytes), {}};
}

}  // namespace

BuiltCatalogue build_catalogue_file(const Catalogue& catalogue, const std::string& directory) {
  const std::string path = directory + "/" + std::string(kCatalogueFileName);
  const std::string temporary = path + ".new-" + std::to_string(::getpid());
  Result<std::string> bytes = written_aside(catalogue, temporary);
  std::error_code error;
  if (bytes.value) std::filesystem::rename(temporary, path, error);
  if (error)
    bytes = failed_with<std::string>("cannot put " + path + " in place: " + error.message());
  if (!bytes.value) {
    std::filesystem::remove(temporary, error);  // when it can be; the next build tries again
    return {std::nullopt, bytes.failure};
  }
  PublishedCatalogue published;
  published.version = catalogue.version;
  published.etag = "\"" + std::to_string(catalogue.version.number) + "-" +
                   hash_secret(*bytes.value).substr(0, kEtagHashDigits) + "\"";
  published.last_modified = http_date(catalogue.version.replaced_at);
  published.bytes = std::make_shared<const std::string>(std::move(*bytes.value));
  return {std::move(published), {}};
}

std::string http_date(UnixSeconds time) {
  const std::time_t seconds = time;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(text, length);
}

std::optional<UnixSeconds> parse_http_date(std::string_view text) {
  const std::string copy(text);
  std::tm utc{};
  const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<UnixSeconds>(timegm(&utc));
}

bool is_not_modified(const PublishedCatalogue& published, std::string_view if_none_match,
                     std::string_view if_modified_since) {
  if (!if_none_match.empty()) return names_etag(if_none_match, published.etag);
  if (if_modified_since.empty()) return false;
  const std::optional<UnixSeconds> since = parse_http_date(if_modified_since);
  return since && *since >= published.version.replaced_at;
}

}  // namespace marlune::server
