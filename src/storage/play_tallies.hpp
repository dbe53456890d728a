// Reads the play tallies back out of a count.db for marlune-plays: the store of the working
// directory the service would use, or one copied off the phone, opened read-only, so nothing is
// ever created or changed by looking. Other apps can write the file: it is opened as an untrusted
// one, and the read is bounded in time, rows and memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace marlune {

// One song's tally as the user sees it.
struct PlayTally {
  std::string name;
  std::int64_t plays = 0;

  friend bool operator==(const PlayTally&, const PlayTally&) = default;
};

// The path of count.db in the first working directory that exists, without making anything;
// none when no candidate directory exists.
std::optional<std::string> existing_count_store_path();

// The count.db that a path given by the user names: `argument` itself, or count.db in it when it
// is a directory (or a link to one). Nothing more is checked: the read refuses anything but a
// regular file.
std::string count_store_path_in(const std::string& argument);

// The rows' tallies, most played first, names in byte order between equal counts. A play raises
// every row of its name, so duplicate rows count the same plays: the largest of them is the
// tally.
std::vector<PlayTally> most_played_first(std::vector<PlayTally> rows);

struct TalliesRead {
  std::vector<PlayTally> tallies;
  std::optional<std::string> failure;  // why the store could not be read
};

// Every tally of the store at `path`, opened read-only; a row whose name is not a text is left
// out. A missing file is a failure, and so is a store past the bounds of base/limits.hpp (its
// rows, their memory, the time of the read).
TalliesRead read_play_tallies(const std::string& path);

}  // namespace marlune
