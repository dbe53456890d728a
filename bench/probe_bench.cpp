// How fast the now-playing description is cut out of a media-session dump of about 1 MB, laid
// out as Android 13+ prints it, in the three shapes that make the cut read the whole dump.
#include <benchmark/benchmark.h>

#include <string>

#include "probe/now_playing.hpp"

namespace {

constexpr std::size_t kDumpSize = 1 << 20;

constexpr std::string_view kHeader =
    "MEDIA SESSION SERVICE (dumpsys media_session)\n"
    "\n"
    "6 sessions listeners.\n"
    "Global priority session is null\n"
    "User Records:\n"
    "Record for full_user=0\n"
    "  Media button session is org.example.player/MusicService (userId=0)\n"
    "  Sessions Stack - have many sessions:\n";

std::string session(std::string_view state, std::string_view metadata) {
  return std::string(
             "    MusicService org.example.player/MusicService (userId=0)\n"
             "      ownerPid=24840, ownerUid=10374, userId=0\n"
             "      package=org.example.player\n"
             "      launchIntent=null\n"
             "      mediaButtonReceiver=MBR {pi=PendingIntent{c57245d: PendingIntentRecord{a7c2f38 "
             "org.example.player broadcastIntent}}, type=1}\n"
             "      active=true\n"
             "      flags=3\n"
             "      rating type=0\n"
             "      controllers: 4\n"
             "      state=PlaybackState {state=") +
         std::string(state) +
         ", position=81234, buffered position=0, speed=1.0, updated=19086885, "
         "actions=3025844, custom actions=[], active item id=0, error=null}\n"
         "      audioAttrs=AudioAttributes: usage=USAGE_MEDIA content=CONTENT_TYPE_MUSIC "
         "flags=0x800 tags= bundle=null\n"
         "      volumeType=LOCAL, controlType=ABSOLUTE, max=0, current=0, volumeControlId=null\n"
         "      metadata: " +
         std::string(metadata) +
         "\n"
         "      queueTitle=null, size=0\n";
}

// Paused sessions up to about 1 MB, then `last` and the audio playback section.
std::string scaled_dump(std::string_view paused_metadata, const std::string& last) {
  std::string dump(kHeader);
  const std::string paused = session("PAUSED(2)", paused_metadata);
  while (dump.size() + paused.size() + last.size() < kDumpSize) dump += paused;
  dump += last;
  dump +=
      "  Audio playback (lastly played comes first):\n"
      "    uid=10374 pid=24840 type:android.media.AudioTrack u/pid:10374/24840 state:started\n";
  return dump;
}

constexpr std::string_view kMetadata =
    "size=8, description=Every Day Is Exactly The Same, Nine Inch Nails, With Teeth";

void cut_description(benchmark::State& state, const std::string& dump) {
  for (auto _ : state) benchmark::DoNotOptimize(marlune::parse_now_playing(dump));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dump.size()));
}

// Nothing plays: the playing marker is looked for through the whole dump.
BENCHMARK_CAPTURE(cut_description, nothing_plays,
                  scaled_dump(kMetadata, session("PAUSED(2)", kMetadata)));
// The playing session is the last of the stack.
BENCHMARK_CAPTURE(cut_description, playing_session_last,
                  scaled_dump(kMetadata, session("PLAYING(3)", kMetadata)));
// Only the last session has metadata: the description marker is looked for through the dump.
BENCHMARK_CAPTURE(cut_description, description_last,
                  scaled_dump("null", session("PLAYING(3)", kMetadata)));

}  // namespace
