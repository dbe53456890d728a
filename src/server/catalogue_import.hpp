// The owner's catalogue files: CSV with a header line, or a JSON array of objects, each song
// with title, artist, album (empty or null for none), name and videoid; the same forms written
// back out; and the display names that several songs share, since a phone reports every entry
// whose display name matches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/store.hpp"

namespace marlune::server {

struct ParsedCatalogue {
  std::vector<CatalogueSong> songs;
  std::string failure;  // set when the text is no catalogue: where and why, one line
};

// JSON when the text's first character after white space is "[", CSV otherwise. Every text must
// be UTF-8 and every song must have a name.
ParsedCatalogue parse_catalogue(std::string_view text);

// The songs as CSV (header "title,artist,album,name,videoid", CRLF line ends, fields quoted
// where needed) or as a JSON array; parse_catalogue reads either back unchanged.
std::string catalogue_csv(const std::vector<CatalogueSong>& songs);
std::string catalogue_json(const std::vector<CatalogueSong>& songs);

// The phones' display name of `song`: title, artist and album ("Music" for none) joined by ", ".
std::string display_name(const CatalogueSong& song);

struct SharedDisplayName {
  std::string display_name;
  std::vector<std::string> names;  // of the songs that share it, in catalogue order
};

// Each display name held by more than one song, in the order of its first song.
std::vector<SharedDisplayName> shared_display_names(const std::vector<CatalogueSong>& songs);

}  // namespace marlune::server
