// The music catalogue: music.db in the working directory, downloaded when missing and otherwise
// only read. Every call loads the whole table afresh; nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "net/https_client.hpp"
#include "storage/catalogue_entry.hpp"
#include "storage/catalogue_source.hpp"

namespace marlune {

// The catalogue in one file, or why it cannot be loaded.
struct CatalogueRead {
  std::vector<CatalogueEntry> entries;
  std::optional<std::string> failure;
};

// Every row of the table `music` in the file at `path` that can match, in the order SQLite
// returns them, read as the service reads music.db: a file other apps can write, bounded in time
// and memory; a hot journal is rolled back. Prints nothing.
CatalogueRead read_catalogue(const std::string& path);

// The reason last printed for the run of load failures in progress; empty after a good load. The
// caller keeps it from one load to the next: the real operations hold one for the whole run.
struct CatalogueFailureMemory {
  std::string printed_reason;
};

// Every row of the table `music` that can match, in the order SQLite returns them, after
// downloading music.db from `source` (with `settings`) when nothing exists at its path; MSSERVER
// is read then, for that download only. A download whose exchange fails or ends with a status
// outside 200-299 writes nothing, prints "Could not download the database." and throws
// FatalEnd; so does a source that gives no download (a by-hand build, no https status server),
// after its reason on standard error.
//
// A file that cannot be loaded as a catalogue gives none: not a regular file, not a
// database, no table `music` (a view is refused, as other apps can write the file), fewer than
// seven columns, or past one of the bounds of an untrusted file. Each such load writes its
// reason to standard error; "Could not load the catalogue: REASON" is printed when a run of
// failures begins or its reason changes. A hot journal left by a killed writer is rolled back.
std::optional<std::vector<CatalogueEntry>> get_db_values(const CatalogueSource& source,
                                                         const HttpSettings& settings,
                                                         CatalogueFailureMemory& memory);

}  // namespace marlune
