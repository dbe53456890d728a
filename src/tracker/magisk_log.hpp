// The root framework's log, /cache/magisk.log, which is not the service's own file: the service
// only appends one line to its end per recorded play.
#pragma once

#include <string_view>

namespace marlune {

// Appends `line` and a line feed in one write, creating the file with mode 0644 (under the
// process's file-creation mask) when it is missing. The bytes go in unchanged. Only a regular
// file is written: a named pipe, a device or a socket there fails at once, without blocking. A
// failure changes nothing and is explained as one line on standard error, never standard output.
void append_magisk_log_line(std::string_view line);

}  // namespace marlune
