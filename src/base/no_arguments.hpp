// The command line of the module's companion programs, as marlunectl and a user run them: each
// names itself in its error lines, prints its usage and what it does for "--help" or "-h" (status
// 0), and its usage on standard error for an argument it does not take (status 2).
#pragma once

#include <optional>
#include <string_view>

namespace marlune {

// What a companion says of itself.
struct CompanionUsage {
  std::string_view name;   // starts each of its lines on standard error: "marlune-now: ..."
  std::string_view usage;  // "usage: marlune-now"
  std::string_view help;   // what it does, in a sentence or two
};

// Makes the companion's name the one its error lines start with; first thing in its main.
void name_companion(const CompanionUsage& companion);

// True for "--help" and "-h".
bool asks_for_help(std::string_view argument);

// Prints the usage and the help on standard output; 0, the status to exit with.
int show_help(const CompanionUsage& companion);

// Prints the usage on standard error; 2, the status to exit with.
int refuse_arguments(const CompanionUsage& companion);

// For a companion that takes no argument: names it, then gives none when it is to run (no
// argument), or else the status to exit with once printed: show_help's for a help argument
// alone, refuse_arguments' for anything else.
std::optional<int> exit_for_arguments(int argc, char** argv, const CompanionUsage& companion);

}  // namespace marlune
