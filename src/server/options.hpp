// marlune-server's options: the command to run and what it is told, gathered from the command
// line, the configuration file and the environment (MARLUNE_SERVER_ and the option's name), in
// that order of precedence, with the same names and the same checks whatever the source; and the
// help that describes them. Pure but for reading the configuration file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/settings.hpp"
#include "server/store_url.hpp"

namespace marlune::server {

// Read when it exists and neither --config nor MARLUNE_SERVER_CONFIG names another file.
inline constexpr const char* kDefaultConfigFile = "/etc/marlune-server/marlune-server.conf";

// What to run, and everything it was told.
struct Invocation {
  // The command's words and arguments: {"serve"}, {"user", "add", NAME}, {"catalogue", "check"}...
  std::vector<std::string> command;
  std::string database = kDefaultDatabaseUrl;
  ServerSettings settings;  // serve's
  bool json = false;        // catalogue export --json
};

struct OptionSources {
  std::vector<std::string> arguments;  // the command line without the program's name
  // The value of an environment variable; none when it is unset.
  std::function<std::optional<std::string>(const std::string& name)> environment;
  std::string default_config = kDefaultConfigFile;
};

// Either an invocation to run, or what to print instead: help or the version (`output`, for
// standard output, exit status 0), or why the options are not understood (`failure`, one line
// naming the option and its source, exit status 2).
struct ParsedOptions {
  std::optional<Invocation> invocation;
  std::string output;
  std::string failure;
  int exit_status = 0;
};

ParsedOptions parse_options(const OptionSources& sources);

// The process's environment, for OptionSources.
std::optional<std::string> process_environment(const std::string& name);

}  // namespace marlune::server
