// The badge: song names of any bytes made into XML text that cannot break out of their element,
// shortened at a code point, and the three states a user's badge can show.
#include "server/page/badge.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace marlune::server {
namespace {

using namespace std::chrono_literals;

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(XmlText, EscapesReplacesAndShortens) {
  struct Case {
    std::string bytes;
    std::size_t most;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Clair de Lune, Debussy", 40, "Clair de Lune, Debussy"},
      {"<script>&\"'</script>", 40, "&lt;script&gt;&amp;&quot;&#39;&lt;/script&gt;"},
      {"]]><x/>", 40, "]]&gt;&lt;x/&gt;"},
      // Control characters, C0, DEL and C1, line ends and tabs too.
      {"a\x01"
       "b\x7F\tc\r\n",
       40, "a\uFFFDb\uFFFD\uFFFDc\uFFFD\uFFFD"},
      {"a\xC2\x85z", 40, "a\uFFFDz"},
      {std::string("nul\0end", 7), 40, "nul\uFFFDend"},
      // Ill-formed UTF-8: a stray continuation, a cut sequence, an overlong form, a surrogate,
      // a value above U+10FFFF; and the two non-characters XML refuses.
      {"\x80"
       "x",
       40, "\uFFFDx"},
      {"caf\xC3", 40, "caf\uFFFD"},
      {"\xC0\xAF", 40, "\uFFFD\uFFFD"},
      {"\xED\xA0\x80", 40, "\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", 40, "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF", 40, "\uFFFD\uFFFD"},
      {"Gymnop\u00E9die \u65E5\u672C \U0001F3B5", 40, "Gymnop\u00E9die \u65E5\u672C \U0001F3B5"},
      // Shortening counts code points, an entity as one, and the ellipsis within the most.
      {repeated("a", 40), 40, repeated("a", 40)},
      {repeated("a", 41), 40, repeated("a", 39) + "\u2026"},
      {repeated("\u00E9", 41), 40, repeated("\u00E9", 39) + "\u2026"},
      {repeated("\U0001F3B5", 500), 40, repeated("\U0001F3B5", 39) + "\u2026"},
      {repeated("&", 41), 40, repeated("&amp;", 39) + "\u2026"},
      {repeated("\xFF", 41), 40, repeated("\uFFFD", 39) + "\u2026"},
      {"ab", 1, "\u2026"},
      {"", 40, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xml_text(c.bytes, c.most), c.text) << "input: " << testing::PrintToString(c.bytes);
  }
}

// The texts of the badge's <text> elements, in order.
std::vector<std::string> badge_texts(const std::string& svg) {
  static const std::regex text_element("<text[^>]*>([^<]*)</text>");
  std::vector<std::string> texts;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), text_element);
       it != std::sregex_iterator(); ++it) {
    texts.push_back((*it)[1]);
  }
  return texts;
}

NowPlaying played(const std::string& music, UnixSeconds at) {
  return {"alice", Play{"alice", music, "dQw4w9WgXcQ", "1766262000", at, 1}};
}

TEST(Badge, SaysWhatTheUserPlaysOrLastPlayed) {
  constexpr UnixSeconds kNow = 1'766'262'000;
  struct Case {
    NowPlaying user;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {{"alice", std::nullopt}, {"alice", "nothing played yet"}},
      {played("Clair de Lune", kNow), {"alice \u00B7 now playing", "Clair de Lune"}},
      {played("Clair de Lune", kNow - 600), {"alice \u00B7 now playing", "Clair de Lune"}},
      {played("Clair de Lune", kNow + 30), {"alice \u00B7 now playing", "Clair de Lune"}},
      {played("Clair de Lune", kNow - 601),
       {"alice \u00B7 last played 10 minutes ago", "Clair de Lune"}},
      {played("Clair de Lune", kNow - 3600),
       {"alice \u00B7 last played 1 hour ago", "Clair de Lune"}},
      {played("Clair de Lune", kNow - 3 * std::int64_t{86400}),
       {"alice \u00B7 last played 3 days ago", "Clair de Lune"}},
      {played("<a>&</a>", kNow), {"alice \u00B7 now playing", "&lt;a&gt;&amp;&lt;/a&gt;"}},
  };
  for (const Case& c : cases) {
    const UnixSeconds at = c.user.last ? c.user.last->server_time : 0;
    EXPECT_EQ(badge_texts(badge_svg(c.user, kNow, 600s)), c.texts) << "played at " << at;
  }
}

TEST(Badge, HostileNameStaysInsideItsText) {
  const std::string hostile = "\"><script>alert(1)</script><text x=\"0\">\x01\xFF";
  const std::string svg = badge_svg(played(hostile, 0), 0, 600s);
  EXPECT_EQ(svg.find("<script"), std::string::npos) << svg;
  EXPECT_EQ(badge_texts(svg).size(), 2u) << svg;
  // The name in the label and the title is the same escaped text.
  const std::string escaped = xml_text(hostile, kBadgeNameLength);
  EXPECT_NE(svg.find("aria-label=\"alice \u00B7 now playing: " + escaped + "\""), std::string::npos)
      << svg;
}

}  // namespace
}  // namespace marlune::server
