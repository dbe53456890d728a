#include "server/page/badge.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <vector>

#include "base/utf8.hpp"

namespace marlune::server {

namespace {

constexpr char32_t kEllipsis = U'\u2026';
constexpr std::int64_t kMinute = 60;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

bool allowed_in_xml(char32_t c) {
  const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
  return !control && c != 0xFFFE && c != 0xFFFF;
}

// The code points of `bytes`, each one XML may hold; at most `most` + 1 of them, enough to
// tell whether the text has to be cut.
std::vector<char32_t> xml_code_points(std::string_view bytes, std::size_t most) {
  std::vector<char32_t> points;
  while (!bytes.empty() && points.size() <= most) {
    const Utf8Step step = decode_utf8_step(bytes);
    points.push_back(step.valid && allowed_in_xml(step.code_point) ? step.code_point
                                                                   : kReplacementCharacter);
    bytes.remove_prefix(step.length);
  }
  return points;
}

struct Entity {
  char32_t character;
  std::string_view text;
};
constexpr std::array<Entity, 5> kEntities = {
    {{U'&', "&amp;"}, {U'<', "&lt;"}, {U'>', "&gt;"}, {U'"', "&quot;"}, {U'\'', "&#39;"}}};

void append_escaped(std::string& out, char32_t c) {
  for (const Entity& entity : kEntities) {
    if (entity.character == c) {
      out.append(entity.text);
      return;
    }
  }
  append_utf8(out, c);
}

std::string plural(std::int64_t count, const char* unit) {
  return std::to_string(count) + " " + unit + (count == 1 ? "" : "s");
}

std::string time_ago(std::int64_t seconds) {
  if (seconds < kMinute) return "less than a minute ago";
  if (seconds < kHour) return plural(seconds / kMinute, "minute") + " ago";
  if (seconds < 2 * kDay) return plural(seconds / kHour, "hour") + " ago";
  return plural(seconds / kDay, "day") + " ago";
}

// What the badge says: its first line (the user and the state), its second (the song), and
// whether it is playing now.
struct BadgeLines {
  std::string heading;
  std::string song;
  bool playing = false;
};

BadgeLines lines_of(const NowPlaying& user, UnixSeconds now, std::chrono::seconds playing_window) {
  const std::string name = xml_text(user.user, kBadgeNameLength);
  if (!user.last) return {name, "nothing played yet", false};
  const std::int64_t age = std::max<std::int64_t>(0, now - user.last->server_time);
  const bool playing = age <= playing_window.count();
  const std::string state = playing ? "now playing" : "last played " + time_ago(age);
  return {name + " \u00B7 " + state, xml_text(user.last->music, kBadgeNameLength), playing};
}

}  // namespace

std::string xml_text(std::string_view bytes, std::size_t most) {
  std::vector<char32_t> points = xml_code_points(bytes, most);
  if (points.size() > most) {
    points.resize(most - 1);
    points.push_back(kEllipsis);
  }
  std::string out;
  out.reserve(bytes.size() + 8);
  for (const char32_t c : points) append_escaped(out, c);
  return out;
}

std::string badge_svg(const NowPlaying& user, UnixSeconds now,
                      std::chrono::seconds playing_window) {
  const BadgeLines lines = lines_of(user, now, playing_window);
  const std::string_view accent = lines.playing ? "#22c55e" : "#6b7280";
  const std::string label = lines.heading + ": " + lines.song;
  const std::initializer_list<std::string_view> parts = {
      R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="320" height="44")svg",
      R"svg( viewBox="0 0 320 44" role="img" aria-label=")svg",
      label,
      "\">\n<title>",
      label,
      "</title>\n",
      R"svg(<clipPath id="inside"><rect x="14" width="296" height="44"/></clipPath>)svg",
      R"svg(<rect width="320" height="44" rx="6" fill="#1f2937"/>)svg",
      R"svg(<rect x="0" width="6" height="44" rx="3" fill=")svg",
      accent,
      "\"/>\n",
      R"svg(<g clip-path="url(#inside)" font-family="Verdana,DejaVu Sans,sans-serif">)svg",
      R"svg(<text x="16" y="17" font-size="11" fill="#cbd5e1">)svg",
      lines.heading,
      "</text>\n",
      R"svg(<text x="16" y="35" font-size="13" fill="#f9fafb">)svg",
      lines.song,
      "</text>\n</g>\n</svg>\n"};
  std::string svg;
  for (const std::string_view part : parts) svg.append(part);
  return svg;
}

}  // namespace marlune::server
