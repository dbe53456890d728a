// The charsets a server answer may name, decoded from data built into the program (status/
// charset_tables.hpp), so that every build decodes alike and nothing is read at run time. Each
// decodes as the build machine's iconv does: every byte that does not decode becomes one U+FFFD
// and decoding goes on at the next byte; a sequence cut short at the end becomes one U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlune {

// `bytes` as valid UTF-8 text in the charset `name` (matched in any letter case, "-" and "_"
// ignored); none when the name is not supported. UTF-8 itself is left to the caller.
std::optional<std::string> decode_charset(std::string_view name, std::string_view bytes);

// Every supported name, as the build machine's iconv spells it.
std::vector<std::string_view> charset_names();

}  // namespace marlune
