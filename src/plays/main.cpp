// Entry point of marlune-plays, the module's companion program: prints the service's play
// tallies, most played first, as aligned text or, with --json, as one JSON array. It only
// reads: count.db is opened read-only, as a file other apps can write (bounded in time, rows and
// memory), and no working directory is made. Status 1 when there is no store to read or it
// cannot be read, 2 for an unknown argument.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.hpp"
#include "status/json_writer.hpp"
#include "storage/play_tallies.hpp"
#include "storage/working_directory.hpp"

namespace {

constexpr std::string_view kUsage = "usage: marlune-plays [--json]";
constexpr std::string_view kPlaysHeading = "Plays";

void print_text(const std::vector<marlune::PlayTally>& tallies) {
  if (tallies.empty()) {
    marlune::say("No plays recorded yet.");
    return;
  }
  std::size_t width = kPlaysHeading.size();
  for (const marlune::PlayTally& tally : tallies) {
    width = std::max(width, std::to_string(tally.plays).size());
  }
  const auto line = [width](std::string_view count, std::string_view name) {
    std::string text(width - count.size(), ' ');
    text += count;
    text += "  ";
    text += name;
    marlune::say(text);
  };
  line(kPlaysHeading, "Song");
  for (const marlune::PlayTally& tally : tallies) line(std::to_string(tally.plays), tally.name);
}

// One object per song; a name that is not valid UTF-8 is written as null.
void print_json(const std::vector<marlune::PlayTally>& tallies) {
  std::string text = "[";
  for (const marlune::PlayTally& tally : tallies) {
    if (text.size() > 1) text += ", ";
    std::optional<std::string> object =
        marlune::write_json_object({{"name", tally.name}, {"plays", tally.plays}});
    if (!object) {
      object = marlune::write_json_object({{"name", std::monostate{}}, {"plays", tally.plays}});
    }
    text += *object;
  }
  text += "]\n";
  std::fputs(text.c_str(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool json = argc == 2 && std::string_view(argv[1]) == "--json";
  if (argc > 2 || (argc == 2 && !json)) {
    marlune::explain(kUsage);
    return 2;
  }
  const std::optional<std::string> path = marlune::existing_count_store_path();
  if (!path) {
    marlune::explain("no plays recorded yet: there is no working directory marlune on shared "
                     "storage (the service makes it at its first start)");
    return 1;
  }
  if (!marlune::path_exists(*path)) {
    marlune::explain("no plays recorded yet: there is no " + *path +
                     " (the service makes it at its first start)");
    return 1;
  }
  const marlune::TalliesRead read = marlune::read_play_tallies(*path);
  if (read.failure) {
    marlune::explain("cannot read the plays in " + *path + ": " + *read.failure);
    return 1;
  }
  if (json) {
    print_json(read.tallies);
  } else {
    print_text(read.tallies);
  }
  return 0;
}
