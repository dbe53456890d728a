// The command line of a companion program that takes no argument but --help, as marlunectl
// runs it.
#pragma once

#include <optional>
#include <string_view>

namespace marlune {

// None when the program is to run: it was given no argument. Otherwise the status to exit with,
// once printed: `usage` and `help` on standard output for "--help" alone (0), `usage` on
// standard error for anything else (2).
std::optional<int> exit_for_arguments(int argc, char** argv, std::string_view usage,
                                      std::string_view help);

}  // namespace marlune
