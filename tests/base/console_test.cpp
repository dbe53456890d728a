#include "base/console.hpp"

#include <gtest/gtest.h>

namespace marlune {
namespace {

using namespace std::string_literals;

TEST(Console, ControlCharactersAreEscapedSoALineStaysOne) {
  const struct {
    std::string text;
    std::string line;
  } cases[] = {
      {"", ""},
      {"Marlune: Song has been played.", "Marlune: Song has been played."},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // UTF-8 is kept
      {"a\nMarlune: forged has been played.", "a\\nMarlune: forged has been played."},
      {"cr\rlf\ntab\t", "cr\\rlf\\ntab\\t"},
      {"nul\0bell\a esc\x1B del\x7F"s, "nul\\x00bell\\x07 esc\\x1b del\\x7f"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one_line(c.text), c.line) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace marlune
