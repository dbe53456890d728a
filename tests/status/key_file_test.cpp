#include "status/key_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <iterator>

#include "support/console_capture.hpp"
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

TEST(KeyFile, KeyUpToItsLimitIsRead) {
  test::write_file(kKeyPath, std::string(kKeySizeLimit, 'k'));
  EXPECT_EQ(read_key_closing_the_file(), std::string(kKeySizeLimit, 'k'));
}

// Each failure gives no key, at once, and explains itself on standard error without the key.
TEST(KeyFile, EachFailureGivesNoKeyAndItsReason) {
  namespace fs = std::filesystem;
  const std::string secret = "secret-key-text";
  const struct {
    const char* name;
    void (*arrange)(const std::string& secret);
    const char* reason;
  } cases[] = {
      {"missing", [](const std::string&) {}, "No such file or directory"},
      {"a directory", [](const std::string&) { fs::create_directory(kKeyPath); },
       "not a regular file but a directory"},
      {"a named pipe nobody writes", [](const std::string&) { ::mkfifo(kKeyPath, 0644); },
       "not a regular file but a named pipe"},
      {"a link to an endless device",
       [](const std::string&) { fs::create_symlink("/dev/zero", kKeyPath); },
       "not a regular file but a character device"},
      {"one byte past the limit",
       [](const std::string& key) {
         test::write_file(kKeyPath, key + std::string(kKeySizeLimit + 1 - key.size(), 'k'));
       },
       "longer than 65536 bytes"},
      {"not UTF-8", [](const std::string& key) { test::write_file(kKeyPath, key + "\xFF"); },
       "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(kKeyPath);
    c.arrange(secret);
    test::ConsoleCapture console;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(read_key_closing_the_file(), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(console.explained(), std::string("marlune: Could not read the key from ") + kKeyPath +
                                       ": " + c.reason + "\n");
  }
  fs::remove_all(kKeyPath);
}

}  // namespace
}  // namespace marlune
