#include "tracker/tracker_loop.hpp"

#include <thread>

#include "base/console.hpp"
#include "probe/now_playing.hpp"
#include "status/status_client.hpp"
#include "storage/count_store.hpp"
#include "tracker/magisk_log.hpp"

namespace marlune {

namespace {

// From this count on, a stable cycle walks the catalogue.
constexpr std::uint64_t kCountBeforeWalking = 3;
// A matching entry reached at exactly this count is recorded as played.
constexpr std::uint64_t kCountOfAPlay = 12;

void record_branch(TrackerState& state, const TrackerOperations& operations,
                   const CatalogueEntry& entry) {
  // A failed record has printed its reason; the play is then not announced at all.
  if (!operations.record_play(entry.listmusicname)) return;
  const std::string played = entry.listmusicname + " has been played.";
  say("Marlune: " + played);
  operations.append_magisk_log_line(played);
  state.last_written = state.last_music;
  state.a = 0;
}

void send_branch(TrackerState& state, const TrackerOperations& operations,
                 const CatalogueEntry& entry) {
  const std::optional<std::string> verificationcode = operations.get_verification_code();
  if (!verificationcode) return;
  if (operations.send_status(entry.listmusicname, entry.listvideoid, *verificationcode,
                             state.resetstatus)) {
    say("Data sent");
    state.resetstatus = "false";
    state.a += 1;
    state.last_sent = entry.listmusicname;
  } else {
    say("Can't reach the server.");
    state.a += 1;
  }
}

void visit_entry(TrackerState& state, const TrackerOperations& operations,
                 const CatalogueEntry& entry) {
  if (state.last_music != full_name(entry)) return;
  if (state.a == kCountOfAPlay) {
    record_branch(state, operations, entry);
  } else if (state.last_sent != entry.listmusicname) {
    send_branch(state, operations, entry);
  }
}

}  // namespace

void run_cycle(TrackerState& state, const TrackerOperations& operations) {
  if (!operations.get_music()) return;
  state.last_music = operations.get_music();
  operations.pause(kSamplePause);
  if (operations.get_music() != state.last_music) {
    state.a = 0;
    return;
  }
  if (state.last_written == state.last_music) return;
  state.a += 1;
  if (state.a < kCountBeforeWalking) return;
  for (const CatalogueEntry& entry : operations.get_db_values()) {
    visit_entry(state, operations, entry);
  }
}

void run_tracker_loop(const TrackerOperations& operations) {
  TrackerState state;
  for (;;) run_cycle(state, operations);
}

TrackerOperations real_tracker_operations() {
  // Lambdas pick the overloads and default arguments that the service itself uses.
  return {.get_music = get_music,
          .get_db_values = [] { return get_db_values(); },
          .record_play = record_play,
          .get_verification_code = [] { return get_verification_code(); },
          .send_status =
              [](const std::string& music, const VideoId& videoid,
                 const std::string& verificationcode, const std::string& resetstatus) {
                return send_status(music, videoid, verificationcode, resetstatus);
              },
          .append_magisk_log_line = append_magisk_log_line,
          .pause = [](std::chrono::seconds length) { std::this_thread::sleep_for(length); }};
}

void run_tracker_loop() { run_tracker_loop(real_tracker_operations()); }

}  // namespace marlune
