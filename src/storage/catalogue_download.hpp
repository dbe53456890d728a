// The catalogue's download: one GET of the publisher's music.db, streamed as it arrives into a
// temporary file beside music.db and renamed onto it only once it is whole and looks like an
// SQLite database. Memory does not grow with the catalogue's size.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "net/https_client.hpp"

namespace marlune {

// The service's HTTP settings with the download's total time-out (kCatalogueTimeout).
HttpSettings catalogue_http_settings();

// Downloads `url` to `path` (music.db). The body goes to `path` + ".download", made afresh and
// exclusively (a leftover is removed first; a link there is never followed), then is flushed and
// renamed onto `path`. True once it stands there. False, with nothing left behind and the reason
// on standard error, when the exchange fails, its final status is outside 200-299, the body
// passes the build's limit (the cache variable MARLUNE_CATALOGUE_LIMIT_MIB, decoded bytes) or
// does not begin with SQLite's header, or the file cannot be written.
bool download_catalogue(const std::string& url, const std::string& path,
                        const HttpSettings& settings);

// Why the whole downloaded file at `downloaded` is not to become the catalogue; none when it is.
using DownloadCheck = std::function<std::optional<std::string>(const std::string& downloaded)>;

// download_catalogue, with `check` judging the flushed temporary file before the rename: none
// once the file stands at `path`; otherwise why not, with nothing left behind, `path` untouched
// and nothing printed.
std::optional<std::string> download_checked_catalogue(const std::string& url,
                                                      const std::string& path,
                                                      const HttpSettings& settings,
                                                      const DownloadCheck& check);

}  // namespace marlune
