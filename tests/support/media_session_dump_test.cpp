// The one media-session layout of the tests, the benchmarks and the scripts: the C++ generator
// gives the phone dumps of tests/data/dumps/ byte for byte, and its Python twin gives what the
// C++ one gives for the same sessions.
#include "support/media_session_dump.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/subprocess.hpp"
#include "support/child_process.hpp"
#include "support/json_text.hpp"
#include "support/sandbox_fs.hpp"

namespace marlune::test {
namespace {

struct DumpCase {
  const char* what;  // the file of tests/data/dumps/ it gives, when it names one
  std::vector<MediaSession> sessions;
  DumpLayout layout;
};

const MediaSession kPausedPodcast = {Playback::kPaused,
                                     "Episode 12: Night Trains, Rail Stories, Rail Stories",
                                     "org.example.podcasts",
                                     "PodcastSession",
                                     3120,
                                     10211};

std::vector<DumpCase> phone_dump_cases() {
  const std::string every_day = "Every Day Is Exactly The Same, Nine Inch Nails, With Teeth";
  return {
      {"android14-one-playing.txt", {{Playback::kPlaying, every_day}}, {}},
      {"android14-paused-before-playing.txt",
       {kPausedPodcast, {Playback::kPlaying, "\xE5\xA4\x9C\xE3\x81\xAB\xE9\xA7\x86\xE3\x81\x91\xE3"
                                             "\x82\x8B, YOASOBI, THE BOOK"}},
       {}},
      {"android12-numeric-state.txt", {{Playback::kPlaying, every_day}}, {12, "\n"}},
      {"android14-playing-no-metadata.txt", {{Playback::kPlaying, std::nullopt}}, {}},
      {"android14-crlf.txt",
       {{Playback::kPlaying, metadata_description("Hurt", "Nine Inch Nails", std::nullopt)}},
       {14, "\r\n"}},
  };
}

std::string request_json(const DumpCase& c) {
  std::string sessions;
  for (const MediaSession& s : c.sessions) {
    if (!sessions.empty()) sessions += ", ";
    sessions += "{\"playing\": " + std::string(s.playback == Playback::kPlaying ? "true" : "false") +
                ", \"description\": " + (s.description ? json_string(*s.description) : "null") +
                ", \"package\": " + json_string(s.package) +
                ", \"service\": " + json_string(s.service) +
                ", \"owner_pid\": " + std::to_string(s.owner_pid) +
                ", \"owner_uid\": " + std::to_string(s.owner_uid) + "}";
  }
  return "{\"sessions\": [" + sessions +
         "], \"android_version\": " + std::to_string(c.layout.android_version) +
         ", \"line_end\": " + json_string(c.layout.line_end) + "}";
}

TEST(MediaSessionDump, GivesThePhoneDumpsByteForByte) {
  for (const DumpCase& c : phone_dump_cases()) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(make_media_session_dump(c.sessions, c.layout),
              read_file(std::string(MARLUNE_TEST_DATA "/dumps/") + c.what));
  }
}

TEST(MediaSessionDump, PythonTwinGivesTheSameDump) {
  std::vector<DumpCase> cases = phone_dump_cases();
  cases.push_back({"no session at all", {}, {}});
  cases.push_back({"paused sessions only, on Android 12",
                   {{Playback::kPaused, std::nullopt}, kPausedPodcast},
                   {12, "\n"}});
  cases.push_back({"an empty description, and one holding the markers",
                   {{Playback::kPlaying, ""}, {Playback::kPaused, "PLAYING description=\"x\\"}},
                   {}});
  for (const DumpCase& c : cases) {
    SCOPED_TRACE(c.what);
    const CapturedRun run = run_captured(
        {kPython, support_script("media_session.py"), request_json(c)},
        std::chrono::seconds(30));
    ASSERT_EQ(run.outcome, CapturedRun::Outcome::kExited);
    ASSERT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.output, make_media_session_dump(c.sessions, c.layout));
  }
}

}  // namespace
}  // namespace marlune::test
