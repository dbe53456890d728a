// Writes the status server's request bodies: one flat JSON object in one fixed form, members in
// the order given, ", " and ": " between them, and pure ASCII out (every character outside
// U+0020..U+007E escaped, "/" not). Values are JSON null, numbers or strings.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "status/status_report.hpp"
#include "storage/video_id.hpp"

namespace marlune {

// A member's value: null (monostate), a number or a string; the form a video identifier is kept
// in, so one passes straight in.
using JsonValue = VideoId;

struct JsonMember {
  std::string_view name;
  JsonValue value;
};

// The object's text, or none when a name or value cannot be written: a text that is not valid
// UTF-8, an infinite number or not-a-number.
std::optional<std::string> write_json_object(std::initializer_list<JsonMember> members);

// The report's body: "music", "time" (its digits as a string), "videoid", "verificationcode" and
// "resetstatus" (a string, never a boolean), in that order; none when a value cannot be written.
std::optional<std::string> write_status_report(const StatusReport& report);

}  // namespace marlune
