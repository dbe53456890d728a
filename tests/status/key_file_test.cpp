#include "status/key_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "support/sandbox_fs.hpp"

namespace marlune {
namespace {

constexpr const char* kKeyPath = "/tmp/key.txt";

std::size_t open_descriptor_count() {
  const std::filesystem::directory_iterator entries("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

// Reads kKeyPath and checks that the call left no descriptor open.
std::optional<std::string> read_key_closing_the_file() {
  const std::size_t before = open_descriptor_count();
  std::optional<std::string> key = read_key_file(kKeyPath);
  EXPECT_EQ(open_descriptor_count(), before) << "the key file was left open";
  return key;
}

TEST(KeyFile, KeepsTheTextAndMakesEveryLineEndAnLf) {
  const std::string long_key = std::string(5000, 'k') + "\r\n" + std::string(5000, 'y');
  const struct {
    std::string bytes;
    std::string key;
  } cases[] = {
      {"", ""},
      {"key", "key"},
      {"key\n", "key\n"},                // the final line feed stays
      {"  key\t \n\n", "  key\t \n\n"},  // nothing trimmed
      {"one\r\ntwo\r\n", "one\ntwo\n"},
      {"one\rtwo\r", "one\ntwo\n"},            // lone CR
      {"\r\r\n\n\r", "\n\n\n\n"},              // CR, then CR LF, LF, CR
      {"\xEF\xBB\xBFkey", "\xEF\xBB\xBFkey"},  // byte-order mark kept as U+FEFF
      {"cl\xC3\xA9 \xF0\x9F\x8E\xB5", "cl\xC3\xA9 \xF0\x9F\x8E\xB5"},
      {long_key, std::string(5000, 'k') + "\n" + std::string(5000, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes.substr(0, 40)));
    test::write_file(kKeyPath, c.bytes);
    EXPECT_EQ(read_key_closing_the_file(), c.key);
  }
}

TEST(KeyFile, BytesThatAreNotUtf8GiveNoKey) {
  for (const std::string bytes : {"\xFF", "key\xC3", "\xED\xA0\x80", "latin-1 caf\xE9\r\n"}) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    test::write_file(kKeyPath, bytes);
    EXPECT_EQ(read_key_closing_the_file(), std::nullopt);
  }
}

TEST(KeyFile, AFileThatCannotBeReadGivesNoKey) {
  std::filesystem::remove_all(kKeyPath);
  EXPECT_EQ(read_key_closing_the_file(), std::nullopt);  // missing
  std::filesystem::create_directory(kKeyPath);
  EXPECT_EQ(read_key_closing_the_file(), std::nullopt);  // opens, but read fails
  std::filesystem::remove(kKeyPath);
}

}  // namespace
}  // namespace marlune
