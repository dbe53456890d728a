// The play tracker loop: what the service does for the rest of its run after start-up. It
// samples the now-playing description, counts the cycles in which it stayed the same, and from
// that count decides when the playing song is reported to the status server and when one play
// of it is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/now_playing.hpp"
#include "status/status_report.hpp"
#include "storage/catalogue.hpp"

namespace marlune {

// The loop's memory between cycles; it lives for the whole run and is never saved.
struct TrackerState {
  // Stable cycles whose description is not last_written, plus report attempts that had a code.
  std::uint64_t a = 0;
  // The description of the song recorded last.
  std::optional<std::string> last_written = std::nullopt;
  // The name of the song reported last without failure.
  std::optional<std::string> last_sent = std::nullopt;
  // The reset flag of every report: "false" once one has been posted.
  std::string resetstatus = "true";
  // This cycle's description, from its second sample.
  std::optional<std::string> last_music = std::nullopt;

  bool operator==(const TrackerState&) const = default;
};

// Everything the loop calls outside itself, as one record of functions, so that tests can
// drive cycles with scripted collaborators and without sleeping. It is the whole story of a
// cycle: every sample, walk, record, exchange, pause, reading of the clock and line the loop
// prints goes through it.
struct TrackerOperations {
  std::function<MusicSample()> get_music;  // one sample of the now-playing description
  // The catalogue, read afresh; none when it could not be loaded.
  std::function<std::optional<std::vector<CatalogueEntry>>()> get_db_values;
  std::function<bool(const std::string& name)> record_play;           // one play added to count.db
  std::function<std::optional<std::string>()> get_verification_code;  // a fresh code for the key
  std::function<bool(const StatusReport&)> send_status;  // one report; true once it arrived
  std::function<void(const std::string& line)> append_magisk_log_line;  // /cache/magisk.log
  std::function<void(std::chrono::milliseconds)> pause;
  std::function<std::int64_t()> unix_time;               // the wall clock, in whole Unix seconds
  std::function<void(std::string_view line)> say;        // a progress line, standard output
  std::function<void(std::string_view reason)> explain;  // a failure's reason, standard error
  // The pause after a cycle whose first sample is none; zero for none, as by default.
  std::chrono::milliseconds idle_pause = std::chrono::milliseconds::zero();
};

// One cycle over `state`. An allocation failure anywhere in it ends the cycle with one line
// explained and a pause of a second, leaving the state as the steps before it left it;
// whatever else an operation throws (the catalogue's FatalEnd) passes out.
void run_cycle(TrackerState& state, const TrackerOperations& operations);

// Cycles without end from the initial state; leaves only by an operation's throw.
[[noreturn]] void run_tracker_loop(const TrackerOperations& operations);

// The service's real operations: the probe, the catalogue (a missing music.db from `catalogue`),
// the store, the status client, the Magisk log, a real sleep, the system clock and the console.
// They hold the probe's and the catalogue's failure memories for as long as the record lives, and
// the HTTP settings, built once, and the idle pause that MARLUNE_IDLE_PAUSE_MS asks for, read
// once.
TrackerOperations real_tracker_operations(const CatalogueSource& catalogue);

}  // namespace marlune
