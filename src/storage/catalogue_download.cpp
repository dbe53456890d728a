#include "storage/catalogue_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/console.hpp"
#include "base/limits.hpp"
#include "base/unique_fd.hpp"

namespace marlune {

namespace {

// The build setting, named in base/limits.hpp.
constexpr std::uint64_t kCatalogueLimit = std::uint64_t{MARLUNE_CATALOGUE_LIMIT_MIB} << 20;
constexpr std::string_view kDownloadSuffix = ".download";  // the body before it becomes music.db
// The first 16 bytes of every SQLite database file.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

std::string system_reason(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The temporary file as the body arrives: its header checked once 16 bytes are in, so that an
// error page or a bomb fails at its first piece.
struct Download {
  UniqueFd file;
  std::uint64_t written = 0;
  std::string header;  // the first bytes, until there are 16
};

std::optional<std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return system_reason("cannot write the catalogue");
    if (written == 0) return "cannot write the catalogue";
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return std::nullopt;
}

std::optional<std::string> check_header(Download& download, std::string_view piece) {
  if (download.header.size() >= kSqliteHeader.size()) return std::nullopt;
  download.header.append(piece.substr(0, kSqliteHeader.size() - download.header.size()));
  if (std::string_view(download.header) != kSqliteHeader.substr(0, download.header.size())) {
    return "the answer is not an SQLite database";
  }
  return std::nullopt;
}

std::optional<std::string> take_piece(Download& download, std::string_view piece) {
  if (std::optional<std::string> refused = check_header(download, piece)) return refused;
  download.written += piece.size();
  return write_all(download.file.get(), piece);
}

// Why the finished exchange brings no catalogue, or none when it does.
std::optional<std::string> judge(const HttpResult& result, const Download& download) {
  if (!result.response) return result.failure;
  if (result.response->status < 200 || result.response->status > 299) {
    return "the publisher answered with status " + std::to_string(result.response->status);
  }
  if (download.header.size() < kSqliteHeader.size()) return "the answer is not an SQLite database";
  return std::nullopt;
}

std::optional<std::string> fetch_into(const std::string& url, const std::string& temporary,
                                      const HttpSettings& settings) {
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    return system_reason("cannot remove the leftover download");
  }
  Download download;
  download.file.reset(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!download.file.valid()) return system_reason("cannot create the download file");
  HttpRequest request{"GET", url, {}, {}};
  request.body_limit = kCatalogueLimit;
  request.body_sink = [&download](std::string_view piece) { return take_piece(download, piece); };
  const HttpResult result = http_exchange(request, settings);
  if (std::optional<std::string> failure = judge(result, download)) return failure;
  if (::fsync(download.file.get()) != 0) return system_reason("cannot flush the catalogue");
  return std::nullopt;
}

}  // namespace

HttpSettings catalogue_http_settings() {
  HttpSettings settings = default_http_settings();
  settings.total_timeout = kCatalogueTimeout;
  return settings;
}

std::optional<std::string> download_checked_catalogue(const std::string& url,
                                                      const std::string& path,
                                                      const HttpSettings& settings,
                                                      const DownloadCheck& check) {
  const std::string temporary = path + std::string(kDownloadSuffix);
  std::optional<std::string> failure = fetch_into(url, temporary, settings);
  if (!failure && check) failure = check(temporary);
  if (!failure && ::rename(temporary.c_str(), path.c_str()) != 0) {
    failure = system_reason("cannot put the catalogue in place");
  }
  if (failure) ::unlink(temporary.c_str());
  return failure;
}

bool download_catalogue(const std::string& url, const std::string& path,
                        const HttpSettings& settings) {
  const std::optional<std::string> failure = download_checked_catalogue(url, path, settings, {});
  if (!failure) return true;
  explain("the catalogue download failed: " + *failure);
  return false;
}

}  // namespace marlune
