#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace marlune {
namespace {

TEST(Utf8, ValidationFollowsTheWellFormedTable) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii, long enough for the word-at-a-time path", true},
      {"\xC3\xA9", true},           // é
      {"\xE2\x82\xAC", true},       // €
      {"\xF0\x9F\x8E\xB5", true},   // 🎵
      {"\xEF\xBB\xBF", true},       // byte-order mark
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong "/"
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC3", false},              // truncated
      {"\x80", false},              // lone continuation
      {"\xFF", false},
      {"0123456789abcdef\xE9", false},  // Latin-1 after the fast path
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, EachMaximalSubpartBecomesOneReplacement) {
  const struct {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},  // truncated three-byte form: one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: lead invalid after ED
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_invalid_utf8(c.bytes), c.expected) << ::testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, CountsCodePointsAndEncodesEveryPlane) {
  std::string text;
  for (const char32_t code_point : {U'a', U'\u00E9', U'\u20AC', U'\U0001F3B5'}) {
    append_utf8(text, code_point);
  }
  EXPECT_EQ(text, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5");
  EXPECT_EQ(count_code_points(text), 4u);
  EXPECT_TRUE(is_valid_utf8(text));
}

}  // namespace
}  // namespace marlune
