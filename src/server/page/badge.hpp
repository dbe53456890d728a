// The "now playing" badge a user embeds in a personal site: one small SVG image made from the
// user's now-playing record and the time, with no script, no style sheet and nothing fetched.
// Pure functions; every text from a phone is escaped here, whatever bytes it holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "server/store.hpp"

namespace marlune::server {

// The most code points of a song's name on the badge; a longer name ends in "…".
inline constexpr std::size_t kBadgeNameLength = 40;

// `bytes` as the character data of an XML element or attribute: ill-formed UTF-8, control
// characters and the two non-characters XML forbids become U+FFFD; & < > " ' become entities;
// past `most` code points the text is cut at a code point and ends in "…" (`most`, at least 1, in
// all).
std::string xml_text(std::string_view bytes, std::size_t most);

// The badge of `user` at `now`: "now playing" and the song when its last report is at most
// `playing_window` old, "last played N minutes ago" (hours, days) and the song when older, and
// "nothing played yet" before the first report.
std::string badge_svg(const NowPlaying& user, UnixSeconds now, std::chrono::seconds playing_window);

}  // namespace marlune::server
