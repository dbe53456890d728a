#include "probe/now_playing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/console_capture.hpp"
#include "support/sandbox_fs.hpp"

namespace marlune {
namespace {

using namespace std::chrono_literals;
using Description = std::optional<std::string>;

std::string shown(const Description& description) {
  return description ? "\"" + *description + "\"" : "none";
}

struct DumpCase {
  const char* what;
  std::string_view dump;
  Description expected;
};

TEST(NowPlaying, CutsTheDescriptionOutOfTheDump) {
  const DumpCase cases[] = {
      {"empty output", "", std::nullopt},
      {"nothing plays", "state=PAUSED(2)\nmetadata: description=Song", std::nullopt},
      {"playing marker is case-sensitive", "state=playing\nPlaying now\ndescription=Song",
       std::nullopt},
      {"playing marker split over two lines", "PLAY\nING\ndescription=Song", std::nullopt},
      {"playing without a description", "state=PLAYING(3)\nmetadata: null\n", std::nullopt},
      {"description marker is case-sensitive", "PLAYING\nDescription=Song", std::nullopt},
      {"playing line first", "state=PLAYING(3)\nmetadata: size=8, description=T, A, B\nnext",
       "T, A, B"},
      {"description line first", "metadata: description=Song\nstate=PLAYING(3)\n", "Song"},
      {"one line holds both", "state=PLAYING(3) description=Song", "Song"},
      {"only the lower-case marker counts", "PLAYING\nDescription=No\ndescription=Yes", "Yes"},
      {"first description line wins, not the one nearer the playing marker",
       "description=Paused song\nstate=PAUSED(2)\n\ndescription=Playing song\nstate=PLAYING(3)",
       "Paused song"},
      {"a second marker ends the text, its blank kept",
       "PLAYING\ndescription=Title description=Other description=More", "Title "},
      {"a second marker at once gives the empty text", "PLAYING\ndescription=description=X", ""},
      {"marker ending the dump gives the empty text", "PLAYING\nmetadata: description=", ""},
      {"marker ending a line gives the empty text", "PLAYING\ndescription=\nnext line", ""},
      {"playing marker only inside the description",
       "state=PAUSED(2)\nmetadata: description=NOW PLAYING, Radio One\n", "NOW PLAYING, Radio One"},
      {"carriage return stays", "state=PLAYING(3)\r\ndescription=Song\r\nnext\r\n", "Song\r"},
      {"blanks on both ends stay", "PLAYING\ndescription= Song \t\n", " Song \t"},
      {"a final line feed adds only an empty line", "PLAYING\ndescription=Song\n", "Song"},
  };
  for (const DumpCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(parse_now_playing(c.dump)), shown(c.expected));
  }
}

TEST(NowPlaying, PhoneDumpsGiveTheirDescription) {
  const struct {
    const char* file;
    Description expected;
  } cases[] = {
      {"android14-one-playing.txt", "Every Day Is Exactly The Same, Nine Inch Nails, With Teeth"},
      {"android14-paused-before-playing.txt",
       "Episode 12: Night Trains, Rail Stories, Rail Stories"},
      {"android12-numeric-state.txt", std::nullopt},
      {"android14-playing-no-metadata.txt", std::nullopt},
      {"android14-crlf.txt", "Hurt, Nine Inch Nails, null\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string dump = test::read_file(std::string(MARLUNE_TEST_DATA "/dumps/") + c.file);
    ASSERT_FALSE(dump.empty());
    EXPECT_EQ(shown(parse_now_playing(dump)), shown(c.expected));
  }
}

// A fake `dumpsys` in the sandbox's private /tmp, first on PATH for the length of each test.
// It refuses any arguments other than "media_session", so a wrong command line shows as a failure.
class GetMusic : public testing::Test {
 protected:
  static constexpr const char* kFakeDirectory = "/tmp/fake-dumpsys";

  void SetUp() override {
    saved_path_ = std::getenv("PATH");
    fake_first_path_ = std::string(kFakeDirectory) + ":" + saved_path_;
    test::make_directories(kFakeDirectory);
    ::setenv("PATH", fake_first_path_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    std::filesystem::remove_all(kFakeDirectory);
  }

  // Without a body, no `dumpsys` is installed at all.
  void install_dumpsys(const std::optional<std::string>& body) {
    const std::string path = std::string(kFakeDirectory) + "/dumpsys";
    if (!body) {
      std::filesystem::remove(path);
      return;
    }
    test::write_file(path,
                     "#!/bin/sh\n"
                     "[ \"$*\" = media_session ] || { echo \"dumpsys: got $*\" >&2; exit 64; }\n" +
                         *body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  struct Call {
    Description result;
    bool dump_failed;
    std::string printed;
    std::string explained;  // standard error
  };
  static Call probe(ProbeFailureMemory& memory, const ProbeLimits& limits) {
    test::ConsoleCapture console;
    MusicSample sample = get_music(memory, limits);
    return {std::move(sample.description), sample.dump_failed, console.printed(),
            console.explained()};
  }

  std::string saved_path_;
  std::string fake_first_path_;
};

// Time enough for a script that ends, or passes 1 MiB, to do so on a busy machine or under the
// emulator, so that the time limit never comes first.
constexpr ProbeLimits kEnoughTime{.command_limit = 5s, .dump_limit = std::size_t{1} << 20};
// For the one script that never ends: the limit it runs into.
constexpr ProbeLimits kShortTime{.command_limit = 300ms, .dump_limit = std::size_t{1} << 20};

TEST_F(GetMusic, GivesTheDescriptionOfTheWholeDump) {
  ::setenv("MARLUNE_NOW_PLAYING", "From, The, Environment", 1);
  const struct {
    const char* what;
    std::string script;
    Description expected;
  } cases[] = {
      {"several megabytes, the description at the very end",
       "head -c 6000000 /dev/zero | tr '\\0' x\n"
       "printf '\\nstate=PLAYING(3)\\ndescription=At the end\\n'",
       "At the end"},
      {"the service's environment reaches dumpsys",
       "printf 'PLAYING\\ndescription=%s\\n' \"$MARLUNE_NOW_PLAYING\"", "From, The, Environment"},
      {"a phone's dump with multi-byte text",
       "cat '" MARLUNE_TEST_DATA "/dumps/android14-paused-before-playing.txt'",
       "Episode 12: Night Trains, Rail Stories, Rail Stories"},
      {"nothing plays: none, and no failure", "echo 'state=PAUSED(2)'", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    install_dumpsys(c.script);
    ProbeFailureMemory memory;
    test::ConsoleCapture console;
    const MusicSample sample = get_music(memory, ProbeLimits{});
    EXPECT_EQ(console.printed(), "");
    EXPECT_EQ(console.explained(), "");
    EXPECT_EQ(shown(sample.description), shown(c.expected));
    EXPECT_FALSE(sample.dump_failed);
  }
}

TEST_F(GetMusic, EachFailureGivesNoneAndPrintsOnce) {
  const struct {
    const char* what;
    std::optional<std::string> script;
    std::string message;
    bool shell_missing = false;
    ProbeLimits limits = kEnoughTime;
  } cases[] = {
      {"no dumpsys on PATH", std::nullopt, "exited with status 127"},
      {"a byte that is not UTF-8, far from the markers",
       "printf 'state=PLAYING(3)\\nmetadata: description=Song\\nflags=\\377\\n'",
       "its output is not valid UTF-8"},
      {"killed by a signal", "kill -TERM 0", "killed by signal 15 (Terminated)"},
      {"never ends", "printf 'PLAYING\\ndescription=Song\\n'\nsleep 30",
       "still running after 300 ms, killed", false, kShortTime},
      {"never stops writing", "printf 'PLAYING\\ndescription=Song\\n'\nexec yes 'padding'",
       "its output passed 1 MiB, killed"},
      {"longer than the limit, and would end",
       "printf 'PLAYING\\ndescription=Song\\n'\nhead -c 3000000 /dev/zero",
       "its output passed 1 MiB, killed"},
      {"no shell on PATH", std::nullopt, "cannot start sh: No such file or directory", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    install_dumpsys(c.script);
    ::setenv("PATH", c.shell_missing ? kFakeDirectory : fake_first_path_.c_str(), 1);
    ProbeFailureMemory memory;
    const auto started = std::chrono::steady_clock::now();
    const Call first = probe(memory, c.limits);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(shown(first.result), "none");
    EXPECT_TRUE(first.dump_failed);
    EXPECT_EQ(first.printed, "dumpsys media_session failed: " + c.message + "\n");
    EXPECT_EQ(first.explained, "marlune: dumpsys media_session failed: " + c.message + "\n");

    const Call again = probe(memory, c.limits);
    EXPECT_EQ(shown(again.result), "none");
    EXPECT_TRUE(again.dump_failed);
    EXPECT_EQ(again.printed, "");
    EXPECT_EQ(again.explained, "");
  }
}

TEST_F(GetMusic, PrintsAgainWhenTheReasonChangesOrANewRunOfFailuresBegins) {
  const struct {
    const char* script;
    const char* printed;
  } steps[] = {
      {"exit 127", "dumpsys media_session failed: exited with status 127\n"},
      {"exit 127", ""},
      {"exit 1", "dumpsys media_session failed: exited with status 1\n"},
      {"exit 1", ""},
      {"echo nothing plays", ""},
      {"exit 1", "dumpsys media_session failed: exited with status 1\n"},
  };
  ProbeFailureMemory memory;
  for (std::size_t step = 0; step < std::size(steps); ++step) {
    SCOPED_TRACE("step " + std::to_string(step) + ": " + steps[step].script);
    install_dumpsys(steps[step].script);
    EXPECT_EQ(probe(memory, kEnoughTime).printed, steps[step].printed);
  }
}

// The loop pauses after a marked sample only (TrackerLoop, PausesASecondAfterEachFailedDump).
TEST_F(GetMusic, MarksAFailedDumpOnly) {
  ProbeFailureMemory memory;
  install_dumpsys("exit 1");
  EXPECT_TRUE(probe(memory, {.command_limit = 10s}).dump_failed);

  install_dumpsys("echo 'state=PAUSED(2)'");
  EXPECT_FALSE(probe(memory, {.command_limit = 10s}).dump_failed);
}

}  // namespace
}  // namespace marlune
