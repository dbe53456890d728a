// Media-session dumps as `dumpsys media_session` prints them, for the tests and the benchmarks:
// the one layout that the fake phone and the probe benchmark print, field by field that of the
// phone dumps in tests/data/dumps/. Its twin for the scripts is tests/support/media_session.py;
// tests/support/media_session_dump_test.cpp fails when the two, or either and those files, differ.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace marlune::test {

enum class Playback { kPlaying, kPaused };

// One app's session, in the order of the session stack.
struct MediaSession {
  Playback playback = Playback::kPlaying;
  std::optional<std::string> description;  // none prints "metadata: null"
  std::string package = "org.example.player";
  std::string service = "MusicService";
  int owner_pid = 24840;
  int owner_uid = 10374;
};

struct DumpLayout {
  // Android 13 and newer print the state by name, "PLAYING(3)"; older ones by number, "3".
  int android_version = 14;
  std::string line_end = "\n";
};

// The whole dump of `sessions`: the header, the session stack, then the audio playback section,
// whose one line is the first playing session's, or the first session's while none plays.
std::string make_media_session_dump(const std::vector<MediaSession>& sessions,
                                    const DumpLayout& layout = {});

// A description as apps fill it: title, artist and album joined by ", ", each missing one
// printed as "null".
std::string metadata_description(const std::optional<std::string>& title,
                                 const std::optional<std::string>& artist,
                                 const std::optional<std::string>& album);

}  // namespace marlune::test
