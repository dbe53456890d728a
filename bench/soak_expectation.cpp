// What the service's loop makes of a soak's timeline, from the loop itself: run_cycle over
// scripted operations that give the timeline's samples and the server's planned answers, so that
// bench/soak.py checks the real binary against the unit-tested rules and a change of a rule
// changes the soak's expectation with it.
//   soak_expectation MUSIC_DB TIMELINE ANSWERS SUMMARY AFTER
// TIMELINE: one sample a line, "-" for none or "+" and the description. ANSWERS: one line of
// "1" (answered) and "0" (cut off), one an exchange in order; answered past its end. AFTER: the
// description the phone gives for good once the timeline is over. The expected lines go to
// standard output as the service prints them; SUMMARY gets "pauses N", then "request TARGET"
// or "request TARGET\tMUSIC\tRESET" for each request, then "tally NAME\tCOUNT" for each song.
// The run ends at the first cycle that would begin past the timeline.
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/console.hpp"
#include "base/limits.hpp"
#include "storage/catalogue.hpp"
#include "tracker/tracker_loop.hpp"

namespace {

using marlune::CatalogueEntry;

struct Timeline {
  std::vector<std::optional<std::string>> samples;
  std::string after;
};

// The server's plan and what the loop asked of it.
struct Soak {
  Timeline timeline;
  std::string answers;
  std::size_t next_sample = 0;
  std::size_t samples_this_cycle = 0;
  std::size_t next_answer = 0;
  int pauses = 0;
  std::vector<std::string> requests;
  std::map<std::string, int> tallies;
};

// Thrown by the first sample of a cycle past the timeline: the run is over.
struct TimelineOver {};

std::optional<Timeline> read_timeline(const std::string& path, std::string after) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Timeline timeline{{}, std::move(after)};
  for (std::string line; std::getline(in, line);) {
    if (line == "-") {
      timeline.samples.emplace_back(std::nullopt);
    } else if (!line.empty() && line[0] == '+') {
      timeline.samples.emplace_back(line.substr(1));
    } else {
      return std::nullopt;
    }
  }
  return timeline;
}

std::optional<std::string> read_answers(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string answers;
  std::getline(in, answers);
  return answers;
}

std::optional<std::string> next_sample(Soak& soak) {
  if (soak.next_sample >= soak.timeline.samples.size()) {
    if (soak.samples_this_cycle == 0) throw TimelineOver{};
    ++soak.samples_this_cycle;
    return soak.timeline.after;
  }
  ++soak.samples_this_cycle;
  return soak.timeline.samples[soak.next_sample++];
}

bool next_exchange_answered(Soak& soak) {
  const std::size_t at = soak.next_answer++;
  return at >= soak.answers.size() || soak.answers[at] == '1';
}

// The status client's part as the soak's server plays it: an answered key exchange gives a
// code, a cut-off one the client's message for an unreachable server.
std::optional<std::string> verification(Soak& soak) {
  soak.requests.emplace_back("/verifykey");
  if (!next_exchange_answered(soak)) {
    marlune::say("Can't reach the server.");
    return std::nullopt;
  }
  marlune::say("Verification success");
  return std::string(marlune::kVerificationCodeLength, 'x');
}

marlune::TrackerOperations scripted_operations(Soak& soak,
                                               const std::vector<CatalogueEntry>& catalogue) {
  marlune::TrackerOperations operations;
  operations.get_music = [&soak] { return marlune::MusicSample{next_sample(soak)}; };
  operations.get_db_values = [&catalogue] { return std::optional(catalogue); };
  operations.record_play = [&soak](const std::string& name) {
    ++soak.tallies[name];
    return true;
  };
  operations.get_verification_code = [&soak] { return verification(soak); };
  operations.send_status = [&soak](const marlune::StatusReport& report) {
    soak.requests.push_back("/musicstatus.html\t" + report.music + "\t" + report.resetstatus);
    return next_exchange_answered(soak);
  };
  operations.append_magisk_log_line = [](const std::string&) {};
  operations.pause = [&soak](std::chrono::milliseconds length) {
    if (length == marlune::kSamplePause) ++soak.pauses;
  };
  operations.unix_time = [] { return std::int64_t{0}; };
  operations.say = marlune::say;
  operations.explain = marlune::explain;
  return operations;
}

void run_timeline(Soak& soak, const marlune::TrackerOperations& operations) {
  marlune::TrackerState state;
  try {
    for (;;) {
      soak.samples_this_cycle = 0;
      marlune::run_cycle(state, operations);
    }
  } catch (const TimelineOver&) {
  }
}

bool write_summary(const std::string& path, const Soak& soak) {
  std::ofstream out(path);
  out << "pauses " << soak.pauses << "\n";
  for (const std::string& request : soak.requests) out << "request " << request << "\n";
  for (const auto& [name, count] : soak.tallies) out << "tally " << name << "\t" << count << "\n";
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: soak_expectation MUSIC_DB TIMELINE ANSWERS SUMMARY AFTER\n";
    return 2;
  }
  const marlune::CatalogueRead catalogue = marlune::read_catalogue(argv[1]);
  if (catalogue.failure) {
    std::cerr << "soak_expectation: cannot read " << argv[1] << ": " << *catalogue.failure << "\n";
    return 1;
  }
  std::optional<Timeline> timeline = read_timeline(argv[2], argv[5]);
  std::optional<std::string> answers = read_answers(argv[3]);
  if (!timeline || !answers) {
    std::cerr << "soak_expectation: cannot read the timeline or the answers\n";
    return 1;
  }
  Soak soak;
  soak.timeline = std::move(*timeline);
  soak.answers = std::move(*answers);
  run_timeline(soak, scripted_operations(soak, catalogue.entries));
  return write_summary(argv[4], soak) ? 0 : 1;
}
