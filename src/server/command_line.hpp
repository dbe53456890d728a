// marlune-server's command line: `serve`, and the owner's commands for users and the catalogue,
// each over the store that --database names. Output for the owner goes to standard output
// (a new key alone on its line), reasons to standard error.
#pragma once

#include <string>
#include <vector>

namespace marlune::server {

// Runs the command in `arguments` (without the program's name); gives the exit status: 0 on
// success, 1 on a failure (its reason printed), 2 for a command line that is not understood.
int run_command_line(const std::vector<std::string>& arguments);

}  // namespace marlune::server
