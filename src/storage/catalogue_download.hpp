// The catalogue's download: one GET of the publisher's music.db, streamed as it arrives into a
// temporary file beside music.db and renamed onto it only once it is whole and looks like an
// SQLite database. Memory does not grow with the catalogue's size.
#pragma once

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

}  // namespace marlune
