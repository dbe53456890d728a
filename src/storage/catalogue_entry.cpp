#include "storage/catalogue_entry.hpp"

#include <string_view>

namespace marlune {

namespace {

constexpr std::string_view kNullAlbumName = "Music";  // stands for a NULL album

}  // namespace

std::string full_name(const CatalogueEntry& entry) {
  const std::string_view album = entry.filealbumname ? *entry.filealbumname : kNullAlbumName;
  std::string name;
  name.reserve(entry.filemusictitle.size() + entry.fileartistname.size() + album.size() + 4);
  name.append(entry.filemusictitle).append(", ").append(entry.fileartistname).append(", ");
  name.append(album);
  return name;
}

}  // namespace marlune
