// The service's one output channel: progress messages on standard output, one line each.
// Every line is flushed as it is written, so that a log file or a pipe sees it at once.
#pragma once

#include <string_view>

namespace marlune {

// Writes `line` and a line feed to standard output and flushes.
void say(std::string_view line);

}  // namespace marlune
