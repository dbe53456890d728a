// How fast the now-playing description is cut out of a media-session dump of about 1 MB, laid
// out as Android 13+ prints it, in the three shapes that make the cut read the whole dump.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "probe/now_playing.hpp"
#include "support/media_session_dump.hpp"

namespace {

using marlune::test::MediaSession;
using marlune::test::Playback;

constexpr std::size_t kDumpSize = 1 << 20;

// Paused sessions up to about 1 MB, then `last`.
std::string scaled_dump(const std::optional<std::string>& paused_description,
                        const MediaSession& last) {
  const MediaSession paused{Playback::kPaused, paused_description};
  const std::size_t one_session = marlune::test::make_media_session_dump({paused, paused}).size() -
                                  marlune::test::make_media_session_dump({paused}).size();
  std::vector<MediaSession> sessions(kDumpSize / one_session, paused);
  sessions.push_back(last);
  return marlune::test::make_media_session_dump(sessions);
}

const std::string kDescription = "Every Day Is Exactly The Same, Nine Inch Nails, With Teeth";

void cut_description(benchmark::State& state, const std::string& dump) {
  for (auto _ : state) benchmark::DoNotOptimize(marlune::parse_now_playing(dump));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * dump.size()));
}

// Nothing plays: the playing marker is looked for through the whole dump.
BENCHMARK_CAPTURE(cut_description, nothing_plays,
                  scaled_dump(kDescription, {Playback::kPaused, kDescription}));
// The playing session is the last of the stack.
BENCHMARK_CAPTURE(cut_description, playing_session_last,
                  scaled_dump(kDescription, {Playback::kPlaying, kDescription}));
// Only the last session has metadata: the description marker is looked for through the dump.
BENCHMARK_CAPTURE(cut_description, description_last,
                  scaled_dump(std::nullopt, {Playback::kPlaying, kDescription}));

}  // namespace
