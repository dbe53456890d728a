#include "status/response_text.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace marlune {
namespace {

using namespace std::string_literals;

constexpr const char* kEAcuteUtf8 = "\xC3\xA9";  // é as UTF-8; "Ã©" when read as ISO-8859-1
constexpr const char* kEAcuteAsLatin1 = "\xC3\x83\xC2\xA9";
constexpr const char* kReplacement = "\xEF\xBF\xBD";

TEST(ResponseText, TheContentTypeChoosesTheCharset) {
  const struct {
    std::optional<std::string> content_type;
    std::string body;
    std::string text;
  } cases[] = {
      {std::nullopt, "", ""},
      {"text/plain", "", ""},
      {std::nullopt, kEAcuteUtf8, kEAcuteUtf8},  // no guess: UTF-8
      {"text/plain", kEAcuteUtf8, kEAcuteAsLatin1},
      {"text/html; charset=utf-8", kEAcuteUtf8, kEAcuteUtf8},
      {"text/plain; CharSet=UTF-8", kEAcuteUtf8, kEAcuteUtf8},
      {"text/plain; charset=\"utf-8\"", kEAcuteUtf8, kEAcuteUtf8},
      {"text/plain; charset='UTF8'", kEAcuteUtf8, kEAcuteUtf8},
      {"text/plain;format=flowed;charset=utf-8", kEAcuteUtf8, kEAcuteUtf8},
      {"application/json", kEAcuteUtf8, kEAcuteUtf8},
      {"application/json; charset=iso-8859-1", kEAcuteUtf8, kEAcuteAsLatin1},
      {"application/octet-stream", kEAcuteUtf8, kEAcuteUtf8},  // guessed
      {"Text/Plain", kEAcuteUtf8, kEAcuteUtf8},                // only lower-case "text" counts
      {"text/plain; charset=latin1", "\xE9", kEAcuteUtf8},
      {"text/plain; charset=windows-1252", "\x80", "\xE2\x82\xAC"},   // iconv: €
      {"text/plain; charset=Shift_JIS", "\x82\xA0", "\xE3\x81\x82"},  // iconv: あ
      {"text/plain; charset=utf-16le", "o\0k\0"s, "ok"},
      {std::nullopt, "\xFF\xFEo\0k\0"s, "ok"},  // guessed from the mark
      {std::nullopt, "\0\0\xFE\xFF\0\0\0k"s, "k"},
      {std::nullopt, "\xEF\xBB\xBFok", "\xEF\xBB\xBFok"},  // a UTF-8 mark stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content_type) + " " + ::testing::PrintToString(c.body));
    EXPECT_EQ(response_text(c.body, c.content_type), c.text);
  }
}

TEST(ResponseText, UndecodableBytesBecomeReplacementCharacters) {
  const struct {
    std::optional<std::string> content_type;
    std::string body;
    std::string text;
  } cases[] = {
      {std::nullopt,
       "a\xFF"
       "b",
       "a"s + kReplacement + "b"},
      {"application/json", "\xE2\x82", kReplacement},
      {"text/plain; charset=us-ascii",
       "a\xE9"
       "b",
       "a"s + kReplacement + "b"},                                        // iconv
      {"text/plain; charset=Shift_JIS", "ok\x82", "ok"s + kReplacement},  // cut short
      {"text/plain; charset=no-such-charset", "\xC3\xA9\xFF", kEAcuteUtf8 + ""s + kReplacement},
      {"text/plain; charset=", "\xFF", kReplacement},
      {"text/plain; charset=utf-8//IGNORE", "\xFF", kReplacement},  // not a charset name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content_type) + " " + ::testing::PrintToString(c.body));
    EXPECT_EQ(response_text(c.body, c.content_type), c.text);
  }
}

// Regression: iconv strips the punctuation from a name like "*utf-8*" and then passes a
// five-byte form and a value above U+10FFFF through, which left text that was not UTF-8.
TEST(ResponseText, IllFormedOutputOfIconvIsReplacedToo) {
  for (const std::string body : {"a\xFA\x83\x83\x83\x83"
                                 "b",
                                 "\xF7\x83\x83\x83"}) {
    SCOPED_TRACE(::testing::PrintToString(body));
    const std::string text = response_text(body, "text/plain; charset=*utf-8*");
    EXPECT_TRUE(is_valid_utf8(text)) << ::testing::PrintToString(text);
    EXPECT_NE(text.find(kReplacement), std::string::npos);
  }
}

}  // namespace
}  // namespace marlune
