// One song of the catalogue and its display name: the record that the service reads from
// music.db and that marlune-server writes into the music.db it publishes.
#pragma once

#include <optional>
#include <string>

#include "storage/video_id.hpp"

namespace marlune {

// One song, its fields named after the catalogue's columns.
struct CatalogueEntry {
  std::string listmusicname;  // the song's name: what is reported, recorded and logged
  VideoId listvideoid;
  std::string fileartistname;
  std::optional<std::string> filealbumname;  // none when the column holds NULL
  std::string filemusictitle;
};

// Title, artist and album joined by ", "; "Music" stands for a NULL album.
std::string full_name(const CatalogueEntry& entry);

}  // namespace marlune
