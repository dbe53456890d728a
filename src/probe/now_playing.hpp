// Reads the phone's media session: runs "dumpsys media_session" and cuts the now-playing
// description out of its output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marlune {

// The now-playing description in a dump: none when no line holds "PLAYING" or none holds
// "description="; otherwise the text after the first "description=" of the first line that
// holds it, up to a second one or the end of that line, unchanged and possibly empty.
std::optional<std::string> parse_now_playing(std::string_view dump);

// Runs the dump and parses it. A failed command gives none (see the source for its message).
std::optional<std::string> get_music();

}  // namespace marlune
