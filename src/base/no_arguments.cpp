#include "base/no_arguments.hpp"

#include "base/console.hpp"

namespace marlune {

void name_companion(const CompanionUsage& companion) { name_program(companion.name); }

bool asks_for_help(std::string_view argument) { return argument == "--help" || argument == "-h"; }

int show_help(const CompanionUsage& companion) {
  say(companion.usage);
  say(companion.help);
  return 0;
}

int refuse_arguments(const CompanionUsage& companion) {
  explain(companion.usage);
  return 2;
}

std::optional<int> exit_for_arguments(int argc, char** argv, const CompanionUsage& companion) {
  name_companion(companion);
  if (argc <= 1) return std::nullopt;
  if (argc == 2 && asks_for_help(argv[1])) return show_help(companion);
  return refuse_arguments(companion);
}

}  // namespace marlune
