#include "base/console.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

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

// A sink gets each line whole, as its stream would, and hands back the one it replaced.
TEST(Console, ASinkTakesEachLineAsItsStreamWouldGetIt) {
  std::vector<std::pair<ConsoleStream, std::string>> lines;
  const ConsoleSink before = set_console_sink(
      [&lines](ConsoleStream stream, std::string_view line) { lines.emplace_back(stream, line); });
  say("Data sent");
  explain("why\nforged");
  say("");
  const ConsoleSink taken = set_console_sink(before);
  EXPECT_FALSE(before) << "the streams, before any sink";
  ASSERT_TRUE(taken);
  taken(ConsoleStream::kOutput, "direct\n");
  const std::vector<std::pair<ConsoleStream, std::string>> expected = {
      {ConsoleStream::kOutput, "Data sent\n"},
      {ConsoleStream::kError, "marlune: why\\nforged\n"},
      {ConsoleStream::kOutput, "\n"},
      {ConsoleStream::kOutput, "direct\n"},
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace marlune
