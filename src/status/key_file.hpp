// Reads the user's key from key.txt: the whole file, strict UTF-8, every CR LF and lone CR made
// into one LF, nothing else changed (a final line feed and a byte-order mark stay part of it).
// The key is a secret: this unit never prints it and keeps no copy.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/limits.hpp"

namespace marlune {

// The key held in the file at `path`, or none when it is not a regular file (a named pipe, a
// device or a socket is refused without being read or waited for), cannot be opened or read,
// is longer than kKeySizeLimit (base/limits.hpp) or is not valid UTF-8. A failure writes its reason
// to standard error, never the key; the file is closed before the call returns.
std::optional<std::string> read_key_file(const std::string& path);

// The key's line ends as the service sends them: every CR LF pair and every lone CR made one LF.
std::string normalize_line_ends(std::string_view text);

}  // namespace marlune
