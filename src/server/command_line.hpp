// marlune-server's commands: `serve`, and the owner's commands for users and the catalogue, each
// over the store that --database names (server/options.hpp gathers the options). Output for the
// owner goes to standard output (a new key alone on its line), reasons to standard error.
#pragma once

#include <string>
#include <vector>

namespace marlune::server {

// Runs the command in `arguments` (without the program's name), with the configuration file and
// the environment; gives the exit status: 0 on success (help and --version too), 1 on a failure
// (its reason printed), 2 for options that are not understood.
int run_command_line(const std::vector<std::string>& arguments);

}  // namespace marlune::server
