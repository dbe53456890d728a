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
      {"text/plain; charset=windows-1252", "\x80", "\xE2\x82\xAC"},   // €
      {"text/plain; charset=Shift_JIS", "\x82\xA0", "\xE3\x81\x82"},  // あ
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
       "a"s + kReplacement + "b"},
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

// Regression: the static phone binary has no gconv modules to load, so every iconv_open failed
// there and these answers silently decoded as UTF-8; the charsets are built in now.
TEST(ResponseText, BuiltInCharsetsDecodeInEveryBuild) {
  constexpr const char* kNote = "\xF0\x9F\x8E\xB5";  // U+1F3B5, beyond the 16-bit range
  const std::string twice_replaced = kReplacement + std::string(kReplacement);
  std::string code_in_utf16 = "\xFF\xFE";
  for (int i = 0; i < 64; ++i) code_in_utf16 += "A\0"s;
  const struct {
    std::string charset;
    std::string body;
    std::string text;
  } cases[] = {
      {"UTF-16", "\xFF\xFE\xE9\0"s, kEAcuteUtf8},  // little-endian mark
      {"UTF-16", "\xFE\xFF\0\xE9"s, kEAcuteUtf8},  // big-endian mark
      {"UTF-16", "\xE9\0"s, kEAcuteUtf8},          // no mark: little-endian, as glibc reads it
      {"UTF-16", code_in_utf16, std::string(64, 'A')},
      {"UTF-16BE", "\xD8\x3C\xDF\xB5", kNote},        // a surrogate pair
      {"UTF-16BE", "\xFE\xFF\0k"s, "\xEF\xBB\xBFk"},  // a named order keeps the mark
      {"UTF-16LE", "\x3C\xD8", kReplacement},         // a pair cut short
      // A lone low surrogate: one byte is skipped, and the rest is read out of step.
      {"UTF-16LE", "\0\xDCk\0"s, kReplacement + "\xE6\xAF\x9C"s + kReplacement},
      {"UTF-32", "\0\0\xFE\xFF\0\x01\xF3\xB5"s, kNote},
      {"UTF-32LE", "\xB5\xF3\x01\0"s, kNote},
      {"UTF-32LE", "\0\0\x11\0"s, twice_replaced},  // above U+10FFFF, then three bytes cut short
      // UCS-4 takes values above U+10FFFF, which iconv writes as four bytes that are not UTF-8.
      {"UCS-4", "\0\x11\0\0"s, twice_replaced + twice_replaced},
      {"WINDOWS-1252", "\x80\x93ok\x94\x81",
       "\xE2\x82\xAC\xE2\x80\x9Cok\xE2\x80\x9D"s + kReplacement},  // €“ok” and an unmapped byte
      {"KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},  // Привет
      {"Shift_JIS", "\x93\xFA\x96\x7B\x82 ",
       "\xE6\x97\xA5\xE6\x9C\xAC"s + kReplacement + " "},  // 日本, a lead byte before a blank
      {"EUC-JP", "\xC6\xFC\x8F\xB0\xA1\x8F\xB0",
       "\xE6\x97\xA5\xE4\xB8\x82"s + kReplacement},  // 日, 丂 in three bytes, then cut short
      {"EUC-KR", "\xC7\xD1", "\xED\x95\x9C"},        // 한
      {"CP949", "\x81\x41\xC7\xD1", "\xEA\xB0\x82\xED\x95\x9C"},  // 갂한, beyond EUC-KR
      // Not glibc's uninitialised memory: a lead byte that does not pair, then one cut short.
      {"CP949", "\xA2\xE8", twice_replaced},
      {"GBK", "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},                  // 你好
      {"Big5", "\xA4\xA4", "\xE4\xB8\xAD"},                                     // 中
      {"x-no-such-charset", "\xC3\xA9\xFF", kEAcuteUtf8 + ""s + kReplacement},  // read as UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charset + " " + ::testing::PrintToString(c.body));
    EXPECT_EQ(response_text(c.body, "text/plain; charset=" + c.charset), c.text);
  }
}

TEST(ResponseText, CharsetNamesMatchInAnyCaseWithoutDashesAndUnderscores) {
  const struct {
    std::string spelling;
    std::string name;
  } cases[] = {
      {"koi8r", "KOI8-R"},        {"windows_1252", "WINDOWS-1252"},
      {"Shift-JIS", "SHIFT_JIS"}, {"utf_16le", "UTF-16LE"},
      {"Latin-1", "LATIN1"},      {"ucs_4", "UCS-4"},
  };
  const std::string body = "\xC4\xE9\x80\0\x82\xA0\0\0\0"s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spelling);
    const std::string text = response_text(body, "text/plain; charset=" + c.spelling);
    EXPECT_EQ(text, response_text(body, "text/plain; charset=" + c.name));
    EXPECT_NE(text, response_text(body, "text/plain; charset=utf-8"));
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
