// The two bodies the phones post, read with Boost.JSON: the key, {"key": K}, and the report,
// five string members. Pure functions over the body's text; anything else is malformed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/store.hpp"

namespace marlune::server {

// The "key" member's text, untrimmed; none unless the body is a JSON object whose "key" is a
// string.
std::optional<std::string> parse_key_body(std::string_view body);

struct ReportBody {
  Report report;
  std::string verificationcode;
};

// The report; none unless the body is a JSON object with the string members "music", "time",
// "videoid", "verificationcode" and "resetstatus", the last "true" or "false", none holding
// U+0000. "videoid" may also be a number (kept as its decimal text) or null (the empty text), as
// the phone sends a catalogue's video identifier that is not a text. Other members are ignored.
std::optional<ReportBody> parse_report_body(std::string_view body);

}  // namespace marlune::server
