// Temporary display name so that this branch links; the catalogue's own definition replaces it.
#include "storage/catalogue.hpp"

namespace marlune {

std::string full_name(const CatalogueEntry& entry) {
  return entry.filemusictitle + ", " + entry.fileartistname + ", " +
         entry.filealbumname.value_or("Music");
}

}  // namespace marlune
