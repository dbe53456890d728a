#include "probe/now_playing.hpp"

#include <cstring>
#include <vector>

#include "base/console.hpp"
#include "base/subprocess.hpp"
#include "base/utf8.hpp"

namespace marlune {

namespace {

constexpr std::string_view kPlayingMarker = "PLAYING";
constexpr std::string_view kDescriptionMarker = "description=";
constexpr std::string_view kDumpCommandLine = "dumpsys media_session";

std::string describe_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

std::string describe_size(std::size_t bytes) {
  constexpr std::size_t kMebibyte = std::size_t{1} << 20;
  if (bytes % kMebibyte == 0) return std::to_string(bytes / kMebibyte) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Why a dump failed, or none when its output can be parsed.
std::optional<std::string> failure_of(const CapturedRun& run, const ProbeLimits& limits) {
  using Outcome = CapturedRun::Outcome;
  switch (run.outcome) {
    case Outcome::kNotStarted:
      return run.failure;
    case Outcome::kTimedOut:
      return "still running after " + describe_limit(limits.command_limit) + ", killed";
    case Outcome::kOutputTooLong:
      return "its output passed " + describe_size(limits.dump_limit) + ", killed";
    case Outcome::kKilledBySignal:
      return "killed by signal " + std::to_string(run.signal) + " (" + ::strsignal(run.signal) +
             ")";
    case Outcome::kExited:
      if (run.exit_status != 0) return "exited with status " + std::to_string(run.exit_status);
      if (!is_valid_utf8(run.output)) return std::string("its output is not valid UTF-8");
      return std::nullopt;
  }
  return std::nullopt;
}

void report_failure(ProbeFailureMemory& memory, const std::string& reason) {
  if (reason == memory.printed_reason) return;
  memory.printed_reason = reason;
  const std::string line = std::string(kDumpCommandLine) + " failed: " + reason;
  say(line);
  explain(line);
}

}  // namespace

// Neither marker holds a line feed, so a match anywhere in the dump lies within one line, and
// the first match of the description marker is the first one on the first line holding it:
// the dump is searched whole, never cut into lines.
std::optional<std::string> parse_now_playing(std::string_view dump) {
  if (dump.find(kPlayingMarker) == std::string_view::npos) return std::nullopt;
  const std::size_t marker = dump.find(kDescriptionMarker);
  if (marker == std::string_view::npos) return std::nullopt;

  std::string_view line_rest = dump.substr(marker + kDescriptionMarker.size());
  line_rest = line_rest.substr(0, line_rest.find('\n'));
  return std::string(line_rest.substr(0, line_rest.find(kDescriptionMarker)));
}

MusicSample get_music(ProbeFailureMemory& memory, const ProbeLimits& limits) {
  const std::vector<std::string> command = {"sh", "-c", std::string(kDumpCommandLine)};
  const CapturedRun run = run_captured(command, limits.command_limit, limits.dump_limit);
  if (const std::optional<std::string> reason = failure_of(run, limits)) {
    report_failure(memory, *reason);
    return {.description = std::nullopt, .dump_failed = true};
  }
  memory.printed_reason.clear();
  return {.description = parse_now_playing(run.output), .dump_failed = false};
}

}  // namespace marlune
