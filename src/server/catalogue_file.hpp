// The catalogue as the phones download it: music.db, table `music` with the seven columns by
// position, built from the store's catalogue into a temporary file that is renamed into place,
// so no reader ever sees it half-written; then held in memory with its validators (ETag and
// Last-Modified) for serving whole.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/store.hpp"

namespace marlune::server {

struct PublishedCatalogue {
  CatalogueVersion version;
  std::shared_ptr<const std::string> bytes;  // the file's content
  std::string etag;                          // quoted: "VERSION-HASH"
  std::string last_modified;                 // an HTTP date, the version's replacement time
};

struct BuiltCatalogue {
  std::optional<PublishedCatalogue> published;
  std::string failure;  // when `published` is none
};

// Writes `catalogue` to DIRECTORY/music.db (through a temporary file in the same directory) and
// reads it back for serving. A file-system failure gives its reason and leaves DIRECTORY/music.db
// as it was; the temporary file is removed when it can be, or else before the next build, which
// it never blocks. Throws nothing but an allocation failure.
BuiltCatalogue build_catalogue_file(const Catalogue& catalogue, const std::string& directory);

// "Sun, 06 Nov 1994 08:49:37 GMT", and back; none for a text in any other form.
std::string http_date(UnixSeconds time);
std::optional<UnixSeconds> parse_http_date(std::string_view text);

// True when a request with these validators (empty when absent) already holds `published`: an
// If-None-Match naming its ETag (or "*"), or else an If-Modified-Since not before its time.
bool is_not_modified(const PublishedCatalogue& published, std::string_view if_none_match,
                     std::string_view if_modified_since);

}  // namespace marlune::server
