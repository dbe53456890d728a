#include "tracker/tracker_loop.hpp"

#include <unistd.h>

#include "base/console.hpp"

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

// Stand-in until the real probe, catalogue and status client link in: the service idles until
// it is killed.
void run_tracker_loop() {
  for (;;) ::pause();
}

}  // namespace marlune
