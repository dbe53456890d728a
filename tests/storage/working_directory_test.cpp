#include "storage/working_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "base/fatal.hpp"
#include "support/console_capture.hpp"
#include "support/sandbox_fs.hpp"
#include "support/service_run.hpp"

namespace marlune {
namespace {

using marlune::test::exists;
using marlune::test::make_directories;
using marlune::test::reset_android_roots;
using marlune::test::split_lines;
using marlune::test::write_file;

// One thing placed in the sandbox before a case runs.
struct Entry {
  enum Kind { kDirectory, kFile, kSymlink } kind;
  std::string path;
  std::string target = {};  // for kSymlink
};

void place(const Entry& entry) {
  const std::filesystem::path path(entry.path);
  make_directories(path.parent_path());
  switch (entry.kind) {
    case Entry::kDirectory:
      make_directories(entry.path);
      break;
    case Entry::kFile:
      write_file(entry.path, "not a directory");
      break;
    case Entry::kSymlink:
      std::filesystem::create_symlink(entry.target, entry.path);
      break;
  }
}

const std::vector<Entry> kAllParents = {
    {Entry::kDirectory, "/sdcard"},
    {Entry::kDirectory, "/storage/emulated/0"},
    {Entry::kDirectory, "/data/media/0"},
    {Entry::kDirectory, "/mnt/user/0/emulated/0"},
};

std::vector<Entry> all_parents_and(std::vector<Entry> more) {
  std::vector<Entry> entries = kAllParents;
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
}

const std::vector<std::string> kNotFound = {"Path not found."};
const std::vector<std::string> kBothMessages = {"Path not found.",
                                                "Path not found and could not be created."};

class WorkingDirectory : public ::testing::Test {
 protected:
  void SetUp() override { reset_android_roots(); }
  void TearDown() override { reset_android_roots(); }
};

TEST_F(WorkingDirectory, CandidateTable) {
  const struct {
    const char* name;
    std::vector<Entry> entries;
    std::optional<std::string> expected;  // none: no directory, the call throws
    std::vector<std::string> lines;
  } cases[] = {
      {"all four exist: the first wins",
       all_parents_and({{Entry::kDirectory, "/sdcard/marlune"},
                        {Entry::kDirectory, "/storage/emulated/0/marlune"},
                        {Entry::kDirectory, "/data/media/0/marlune"},
                        {Entry::kDirectory, "/mnt/user/0/emulated/0/marlune"}}),
       "/sdcard/marlune",
       {}},
      {"only the last exists",
       all_parents_and({{Entry::kDirectory, "/mnt/user/0/emulated/0/marlune"}}),
       "/mnt/user/0/emulated/0/marlune",
       {}},
      {"a regular file counts",
       all_parents_and({{Entry::kFile, "/storage/emulated/0/marlune"}}),
       "/storage/emulated/0/marlune",
       {}},
      {"a working symbolic link counts",
       all_parents_and({{Entry::kDirectory, "/data/elsewhere"},
                        {Entry::kSymlink, "/sdcard/marlune", "/data/elsewhere"}}),
       "/sdcard/marlune",
       {}},
      {"a broken symbolic link is absent and its row's creation fails",
       all_parents_and({{Entry::kSymlink, "/sdcard/marlune", "/nowhere"}}),
       "/storage/emulated/0/marlune", kNotFound},
      {"none exists, the first parent takes it", all_parents_and({}), "/sdcard/marlune", kNotFound},
      {"none exists, the first parent is absent",
       {{Entry::kDirectory, "/storage/emulated/0"}, {Entry::kDirectory, "/data/media/0"}},
       "/storage/emulated/0/marlune",
       kNotFound},
      {"none exists, the first parent refuses the creation",
       {{Entry::kSymlink, "/sdcard", "/readonly"}, {Entry::kDirectory, "/storage/emulated/0"}},
       "/storage/emulated/0/marlune",
       kNotFound},
      {"none exists, the first parent is a regular file",
       {{Entry::kFile, "/sdcard"}, {Entry::kDirectory, "/data/media/0"}},
       "/data/media/0/marlune",
       kNotFound},
      {"no parent at all", {}, std::nullopt, kBothMessages},
      {"no parent takes it",
       {{Entry::kSymlink, "/sdcard", "/readonly"},
        {Entry::kSymlink, "/storage", "/readonly"},
        {Entry::kFile, "/data/media/0"},
        {Entry::kSymlink, "/mnt/user/0/emulated/0", "/readonly"}},
       std::nullopt,
       kBothMessages},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_android_roots();
    for (const Entry& entry : c.entries) place(entry);

    test::ConsoleCapture console;
    std::optional<std::string> result;
    bool threw = false;
    try {
      result = get_working_directory();
    } catch (const NoWorkingDirectory&) {
      threw = true;
    }
    EXPECT_EQ(split_lines(console.printed()), c.lines);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(threw, !c.expected.has_value());
  }
}

TEST_F(WorkingDirectory, NoneFoundOrMadeExplainsEveryCandidateOnStandardError) {
  place({Entry::kSymlink, "/sdcard", "/readonly"});
  place({Entry::kSymlink, "/storage", "/readonly"});
  place({Entry::kFile, "/data/media/0"});
  place({Entry::kSymlink, "/mnt/user/0/emulated/0/marlune", "/nowhere"});
  test::ConsoleCapture console;
  EXPECT_THROW(get_working_directory(), NoWorkingDirectory);
  const std::string explained = console.explained();
  EXPECT_EQ(split_lines(console.printed()), kBothMessages);
  const std::string expected =
      "marlune: No working directory could be found or made: "
      "/sdcard/marlune: Read-only file system; "
      "/storage/emulated/0/marlune: /storage/emulated/0: No such file or directory; "
      "/data/media/0/marlune: Not a directory; "
      "/mnt/user/0/emulated/0/marlune: File exists\n";
  EXPECT_EQ(explained, expected);
}

TEST_F(WorkingDirectory, CreatesWithModeUnderTheFileCreationMask) {
  make_directories("/sdcard");
  const mode_t previous = ::umask(027);
  test::ConsoleCapture console;
  EXPECT_EQ(get_working_directory(), "/sdcard/marlune");
  ::umask(previous);
  struct stat info {};
  ASSERT_EQ(::stat("/sdcard/marlune", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0750u);
}

TEST_F(WorkingDirectory, SecondCallFindsWhatTheFirstMade) {
  make_directories("/sdcard");
  test::ConsoleCapture console;
  EXPECT_EQ(get_working_directory(), "/sdcard/marlune");
  EXPECT_EQ(get_working_directory(), "/sdcard/marlune");
  EXPECT_EQ(split_lines(console.printed()), kNotFound);
}

TEST_F(WorkingDirectory, RemovedBetweenUsesIsMadeAgain) {
  make_directories("/sdcard/marlune");
  test::ConsoleCapture console;
  EXPECT_EQ(working_file_path("count.db"), "/sdcard/marlune/count.db");
  std::filesystem::remove_all("/sdcard/marlune");
  EXPECT_EQ(working_file_path("count.db"), "/sdcard/marlune/count.db");
  EXPECT_EQ(split_lines(console.printed()), kNotFound);
  EXPECT_TRUE(exists("/sdcard/marlune"));
}

TEST_F(WorkingDirectory, EarlierCandidateAppearingWinsFromThenOn) {
  make_directories("/data/media/0/marlune");
  EXPECT_EQ(get_working_directory(), "/data/media/0/marlune");
  make_directories("/storage/emulated/0/marlune");
  EXPECT_EQ(get_working_directory(), "/storage/emulated/0/marlune");
}

}  // namespace
}  // namespace marlune
