#include "base/no_arguments.hpp"

#include "base/console.hpp"

namespace marlune {

std::optional<int> exit_for_arguments(int argc, char** argv, std::string_view usage,
                                      std::string_view help) {
  if (argc <= 1) return std::nullopt;
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    say(usage);
    say(help);
    return 0;
  }
  explain(usage);
  return 2;
}

}  // namespace marlune
