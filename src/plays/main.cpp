// Entry point of marlune-plays, the module's companion program: prints the play tallies of the
// service's count.db, or of one copied off the phone, most played first, as aligned text or, with
// --json, as one JSON array. It only reads: count.db is opened read-only, as a file other apps
// can write (bounded in time, rows and memory), and no working directory is made. Status 1 when
// there is no store to read or it cannot be read, 2 for an argument it does not take.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.hpp"
#include "base/no_arguments.hpp"
#include "status/json_writer.hpp"
#include "storage/play_tallies.hpp"
#include "storage/working_directory.hpp"

namespace {

constexpr marlune::CompanionUsage kCompanion = {
    .name = "marlune-plays",
    .usage = "usage: marlune-plays [--json] [PATH]",
    .help =
        "Prints the play tallies, most played first: those of count.db in the service's "
        "working directory on shared storage, or those of PATH, a count.db copied off the "
        "phone or a directory holding one. --json prints them as one JSON array.",
};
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

// What the command line asks for, or the status to exit with once it is answered.
struct Request {
  bool json = false;
  std::optional<std::string> path;  // the store the user names
  std::optional<int> exit_status;
};

Request read_command_line(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  Request request;
  if (std::any_of(arguments.begin(), arguments.end(), marlune::asks_for_help)) {
    request.exit_status = marlune::show_help(kCompanion);
    return request;
  }
  for (const std::string_view argument : arguments) {
    if (argument == "--json" && !request.json) {
      request.json = true;
    } else if (!argument.empty() && !argument.starts_with('-') && !request.path) {
      request.path = std::string(argument);
    } else {
      request.exit_status = marlune::refuse_arguments(kCompanion);
      return request;
    }
  }
  return request;
}

// The count.db to read: the one the user names, else the working directory's; none, once
// explained, when there is no such file.
std::optional<std::string> store_to_read(const std::optional<std::string>& named) {
  if (named) {
    std::string path = marlune::count_store_path_in(*named);
    if (marlune::path_exists(path)) return path;
    marlune::explain("there is no " + path);
    return std::nullopt;
  }
  std::optional<std::string> path = marlune::existing_count_store_path();
  if (!path) {
    marlune::explain(
        "no plays recorded yet: there is no working directory marlune on shared "
        "storage (the service makes it at its first start)");
    return std::nullopt;
  }
  if (!marlune::path_exists(*path)) {
    marlune::explain("no plays recorded yet: there is no " + *path +
                     " (the service makes it at its first start)");
    return std::nullopt;
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  marlune::name_companion(kCompanion);
  const Request request = read_command_line(argc, argv);
  if (request.exit_status) return *request.exit_status;
  const std::optional<std::string> path = store_to_read(request.path);
  if (!path) return 1;
  const marlune::TalliesRead read = marlune::read_play_tallies(*path);
  if (read.failure) {
    marlune::explain("cannot read the plays in " + *path + ": " + *read.failure);
    return 1;
  }
  if (request.json) {
    print_json(read.tallies);
  } else {
    print_text(read.tallies);
  }
  return 0;
}
