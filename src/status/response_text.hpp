// Turns a server answer's body into text by its Content-Type: the "charset" parameter when there
// is one, else ISO-8859-1 for a "text" media type and UTF-8 for "application/json", else a guess
// from the bytes. Undecodable bytes become U+FFFD; an unknown charset decodes as UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marlune {

// The body as valid UTF-8 text. UTF-8 is decoded here, other charsets by status/charsets.hpp.
std::string response_text(std::string_view body, const std::optional<std::string>& content_type);

}  // namespace marlune
