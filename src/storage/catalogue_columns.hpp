// The seven columns of the catalogue's table `music`, in the one place both ends read them: the
// service takes its fields from a row by these positions, the server writes music.db with these
// names in this order. Columns 2 and 3 are the publisher's and never read by the service.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace marlune {

inline constexpr std::string_view kCatalogueTable = "music";

// Positions of the fields in a row of `music`; a row needs at least kCatalogueColumnCount.
inline constexpr int kNameColumn = 0;
inline constexpr int kVideoIdColumn = 1;
inline constexpr int kFileColumn = 2;
inline constexpr int kPictureColumn = 3;
inline constexpr int kArtistColumn = 4;
inline constexpr int kAlbumColumn = 5;
inline constexpr int kTitleColumn = 6;
inline constexpr int kCatalogueColumnCount = 7;

// The columns' names, by position.
inline constexpr std::array<std::string_view, kCatalogueColumnCount> kCatalogueColumnNames = {
    "listmusicname",  "listvideoid",   "listmusicfile", "listmusicpicture",
    "fileartistname", "filealbumname", "filemusictitle"};

// "CREATE TABLE music (listmusicname TEXT, ...)": the table as the publisher makes it, every
// column declared TEXT.
inline std::string catalogue_table_definition() {
  std::string sql = "CREATE TABLE " + std::string(kCatalogueTable) + " (";
  for (const std::string_view name : kCatalogueColumnNames) {
    if (name != kCatalogueColumnNames.front()) sql += ", ";
    sql.append(name).append(" TEXT");
  }
  return sql + ")";
}

}  // namespace marlune
