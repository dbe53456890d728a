#include "tracker/magisk_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

#include "base/unique_fd.hpp"
#include "support/console_capture.hpp"
#include "support/sandbox_fs.hpp"

namespace marlune {
namespace {

using marlune::test::exists;
using marlune::test::make_directories;
using marlune::test::read_file;
using marlune::test::reset_android_roots;
using marlune::test::write_file;

constexpr const char* kLog = "/cache/magisk.log";

// A named pipe at `path`; its reader when `with_reader`, which gets nothing it does not read.
UniqueFd make_fifo(const char* path, bool with_reader = false) {
  make_directories(std::filesystem::path(path).parent_path());
  EXPECT_EQ(::mkfifo(path, 0644), 0);
  return UniqueFd(with_reader ? ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1);
}

// A Unix socket bound at `path`, listening for as long as it is held.
UniqueFd make_socket(const char* path) {
  make_directories(std::filesystem::path(path).parent_path());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  return listener;
}

class MagiskLog : public ::testing::Test {
 protected:
  void SetUp() override { reset_android_roots(); }
  void TearDown() override { reset_android_roots(); }
};

TEST_F(MagiskLog, AppendsTheLineUnchangedAfterWhatIsThere) {
  const std::string lines[] = {
      "Song has been played.",
      "quote \" backslash \\ percent %s %n; DROP TABLE has been played.",
      "Ünïcödé 歌 🎵 has been played.",
      "not UTF-8 \xff\xfe\xc3 has been played.",
      std::string("nul \0 inside", 12) + " has been played.",
      "cr\r tab\t and a\nline feed has been played.",
      "",
  };
  make_directories("/cache");
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    write_file(kLog, "earlier: kept\n");
    test::ConsoleCapture console;
    append_magisk_log_line(line);
    EXPECT_EQ(console.explained(), "");
    EXPECT_EQ(console.printed(), "");
    EXPECT_EQ(read_file(kLog), "earlier: kept\n" + line + "\n");
  }
}

TEST_F(MagiskLog, MissingLogIsCreatedWithMode0644) {
  make_directories("/cache");
  const mode_t saved_mask = ::umask(0);
  append_magisk_log_line("Song has been played.");
  ::umask(saved_mask);
  EXPECT_EQ(read_file(kLog), "Song has been played.\n");
  struct stat status {};
  ASSERT_EQ(::stat(kLog, &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
}

TEST_F(MagiskLog, UnwritableLogIsReportedOnStandardErrorOnly) {
  namespace fs = std::filesystem;
  const struct {
    const char* name;
    UniqueFd (*arrange)();  // gives what must stay open while the line is appended
    const char* reason;
  } cases[] = {
      {"/cache missing", [] { return UniqueFd(); }, "No such file or directory"},
      {"/cache a symbolic link to a read-only directory",
       [] {
         fs::create_directory_symlink("/readonly", "/cache");
         return UniqueFd();
       },
       "Read-only file system"},
      {"the log a directory",
       [] {
         make_directories(kLog);
         return UniqueFd();
       },
       "not a regular file but a directory"},
      {"the log a named pipe that nobody reads", [] { return make_fifo(kLog); },
       "not a regular file but a named pipe"},
      {"the log a named pipe with a reader", [] { return make_fifo(kLog, /*with_reader=*/true); },
       "not a regular file but a named pipe"},
      {"the log a link to a device",
       [] {
         make_directories("/cache");
         fs::create_symlink("/dev/null", kLog);
         return UniqueFd();
       },
       "not a regular file but a character device"},
      {"the log a socket", [] { return make_socket(kLog); }, "not a regular file but a socket"},
  };
  for (const auto& unwritable : cases) {
    SCOPED_TRACE(unwritable.name);
    reset_android_roots();
    const UniqueFd held = unwritable.arrange();
    test::ConsoleCapture console;
    append_magisk_log_line("Song has been played.");
    if (held.valid()) {
      char byte = 0;
      EXPECT_LT(::read(held.get(), &byte, 1), 1) << "a line went to the named pipe's reader";
    }
    EXPECT_EQ(console.explained(), std::string("marlune: Could not append to /cache/magisk.log: ") +
                                       unwritable.reason + "\n");
    EXPECT_EQ(console.printed(), "");
    EXPECT_TRUE(fs::is_empty("/readonly"));
    EXPECT_FALSE(exists(kLog) && fs::is_regular_file(kLog));
  }
}

}  // namespace
}  // namespace marlune
