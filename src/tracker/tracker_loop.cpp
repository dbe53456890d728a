#include "tracker/tracker_loop.hpp"

#include <memory>
#include <new>
#include <thread>

#include "base/console.hpp"
#include "base/limits.hpp"
#include "net/https_client.hpp"
#include "status/status_client.hpp"
#include "storage/catalogue_download.hpp"
#include "storage/count_store.hpp"
#include "tracker/idle_pause.hpp"
#include "tracker/magisk_log.hpp"

namespace marlune {

namespace {

// False when the play could not be recorded; it has printed its reason and nothing is announced.
// Once the play is committed, the state is set before anything that could throw, so that a play
// is never recorded twice.
bool record_branch(TrackerState& state, const TrackerOperations& operations,
                   const CatalogueEntry& entry) {
  const std::string played = entry.listmusicname + " has been played.";
  std::optional<std::string> written = state.last_music;
  if (!operations.record_play(entry.listmusicname)) return false;
  state.last_written = std::move(written);
  state.a = 0;
  operations.say("Marlune: " + played);
  operations.append_magisk_log_line(played);
  return true;
}

void send_branch(TrackerState& state, const TrackerOperations& operations,
                 const CatalogueEntry& entry) {
  const std::optional<std::string> verificationcode = operations.get_verification_code();
  if (!verificationcode) return;
  const StatusReport report = {.music = entry.listmusicname,
                               .time = operations.unix_time(),
                               .videoid = entry.listvideoid,
                               .verificationcode = *verificationcode,
                               .resetstatus = state.resetstatus};
  if (operations.send_status(report)) {
    operations.say("Data sent");
    state.resetstatus = "false";
    state.a += 1;
    state.last_sent = entry.listmusicname;
  } else {
    operations.say("Can't reach the server.");
    state.a += 1;
  }
}

// False when the entry's play was due and could not be recorded.
bool visit_entry(TrackerState& state, const TrackerOperations& operations,
                 const CatalogueEntry& entry) {
  if (state.last_music != full_name(entry)) return true;
  if (state.a == kCountOfAPlay) return record_branch(state, operations, entry);
  if (state.last_sent != entry.listmusicname) send_branch(state, operations, entry);
  return true;
}

// Every entry in list order. A play that could not be recorded, and that no later entry's record
// replaced, leaves the counter one short of a play: the next stable cycle records it, once. A
// catalogue that could not be loaded is such a failure too when the play was due.
void walk_catalogue(TrackerState& state, const TrackerOperations& operations) {
  const std::optional<std::vector<CatalogueEntry>> entries = operations.get_db_values();
  bool play_missed = !entries;
  if (entries) {
    for (const CatalogueEntry& entry : *entries) {
      if (!visit_entry(state, operations, entry)) play_missed = true;
    }
  }
  if (play_missed && state.a == kCountOfAPlay) state.a = kCountOfAPlay - 1;
}

// One sample, and the pause after it when its dump failed.
std::optional<std::string> sample(const TrackerOperations& operations) {
  MusicSample music = operations.get_music();
  if (music.dump_failed) operations.pause(kDumpFailurePause);
  return std::move(music.description);
}

void run_cycle_steps(TrackerState& state, const TrackerOperations& operations) {
  if (!sample(operations)) {
    if (operations.idle_pause > std::chrono::milliseconds::zero()) {
      operations.pause(operations.idle_pause);
    }
    return;
  }
  state.last_music = sample(operations);
  operations.pause(kSamplePause);
  if (sample(operations) != state.last_music) {
    state.a = 0;
    return;
  }
  if (state.last_written == state.last_music) return;
  state.a += 1;
  if (state.a < kCountBeforeWalking) return;
  walk_catalogue(state, operations);
}

// The line of a cycle given up for want of memory. Even this line may find no memory left; it is
// then lost, and the loop still goes on.
void explain_cycle_given_up(const TrackerOperations& operations) {
  try {
    operations.explain("out of memory: this cycle is given up");
  } catch (const std::bad_alloc&) {
  }
}

// The wall clock as whole Unix seconds, the fraction cut off.
std::int64_t unix_seconds_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

}  // namespace

void run_cycle(TrackerState& state, const TrackerOperations& operations) {
  try {
    run_cycle_steps(state, operations);
  } catch (const std::bad_alloc&) {
    explain_cycle_given_up(operations);
    operations.pause(kOutOfMemoryPause);
  }
}

void run_tracker_loop(const TrackerOperations& operations) {
  TrackerState state;
  for (;;) run_cycle(state, operations);
}

TrackerOperations real_tracker_operations(const CatalogueSource& catalogue) {
  auto probe_memory = std::make_shared<ProbeFailureMemory>();
  auto catalogue_memory = std::make_shared<CatalogueFailureMemory>();
  const HttpSettings catalogue_settings = catalogue_http_settings();
  const HttpSettings status_settings = default_http_settings();
  return {
      .get_music = [probe_memory] { return get_music(*probe_memory, ProbeLimits{}); },
      .get_db_values =
          [catalogue_memory, catalogue, catalogue_settings] {
            return get_db_values(catalogue, catalogue_settings, *catalogue_memory);
          },
      .record_play = record_play,
      .get_verification_code = [status_settings] { return get_verification_code(status_settings); },
      .send_status =
          [status_settings](const StatusReport& report) {
            return send_status(report, status_settings);
          },
      .append_magisk_log_line = append_magisk_log_line,
      .pause = [](std::chrono::milliseconds length) { std::this_thread::sleep_for(length); },
      .unix_time = unix_seconds_now,
      .say = say,
      .explain = explain,
      .idle_pause = idle_pause_from_environment()};
}

}  // namespace marlune
