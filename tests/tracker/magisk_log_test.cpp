#include "tracker/magisk_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/sandbox_fs.hpp"

namespace marlune {
namespace {

using marlune::test::exists;
using marlune::test::make_directories;
using marlune::test::read_file;
using marlune::test::reset_android_roots;
using marlune::test::write_file;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

constexpr const char* kLog = "/cache/magisk.log";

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
    CaptureStdout();
    CaptureStderr();
    append_magisk_log_line(line);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(GetCapturedStdout(), "");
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
    void (*arrange)();
    const char* reason;
  } cases[] = {
      {"/cache missing", [] {}, "No such file or directory"},
      {"/cache a symbolic link to a read-only directory",
       [] { fs::create_directory_symlink("/readonly", "/cache"); }, "Read-only file system"},
      {"the log a directory", [] { make_directories(kLog); }, "Is a directory"},
  };
  for (const auto& unwritable : cases) {
    SCOPED_TRACE(unwritable.name);
    reset_android_roots();
    unwritable.arrange();
    CaptureStdout();
    CaptureStderr();
    append_magisk_log_line("Song has been played.");
    EXPECT_EQ(GetCapturedStderr(),
              std::string("Could not append to /cache/magisk.log: ") + unwritable.reason + "\n");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(fs::is_empty("/readonly"));
    EXPECT_FALSE(exists(kLog) && fs::is_regular_file(kLog));
  }
}

}  // namespace
}  // namespace marlune
