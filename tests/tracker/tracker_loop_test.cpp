#include "tracker/tracker_loop.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <ostream>
#include <string_view>

#include "base/fatal.hpp"
#include "support/console_capture.hpp"
#include "support/sandbox_fs.hpp"
#include "tracker/magisk_log.hpp"

namespace marlune {

void PrintTo(const TrackerState& state, std::ostream* out) {
  const auto text = [](const std::optional<std::string>& value) {
    return value ? '"' + *value + '"' : std::string("none");
  };
  *out << "{a=" << state.a << " last_written=" << text(state.last_written)
       << " last_sent=" << text(state.last_sent) << " resetstatus=" << state.resetstatus
       << " last_music=" << text(state.last_music) << "}";
}

namespace {

using Sample = std::optional<std::string>;

// One cycle's answers of the probe: one sample when the first is none, otherwise three.
struct Cycle {
  std::vector<Sample> samples;
};

Cycle cycle(Sample first, Sample second, Sample third) { return {{first, second, third}}; }

std::vector<Cycle> playing(const std::string& description, int cycles) {
  return std::vector<Cycle>(cycles, cycle(description, description, description));
}

std::vector<Cycle> silent(int cycles) { return std::vector<Cycle>(cycles, Cycle{{std::nullopt}}); }

// The answers of one collaborator, call by call: `first` in turn, then `then` for good.
struct Answers {
  std::vector<bool> first = {};
  bool then = true;

  bool at(std::size_t call) const { return call < first.size() ? first[call] : then; }
};

CatalogueEntry song(const std::string& name, const std::string& title) {
  return {name, "v" + name, "Singer", "Album", title};
}

// Songs N and M, whose display names are D and E, beside one that never plays.
const std::string D = "Song, Singer, Album";
const std::string E = "Other, Singer, Album";
const std::vector<CatalogueEntry> kCatalogue = {song("M", "Other"), song("Unplayed", "Quiet"),
                                                song("N", "Song")};

struct Scenario {
  const char* name;
  std::vector<std::vector<Cycle>> cycles;
  std::vector<CatalogueEntry> catalogue = kCatalogue;
  Answers codes = {};    // whether each verification gives a code
  Answers posts = {};    // whether each report is posted
  Answers records = {};  // whether each record_play commits
  Answers loads = {};    // whether each walk loads the catalogue
  // The pause after a cycle whose first sample is none; zero for none, as by default.
  std::chrono::milliseconds idle_pause = std::chrono::milliseconds::zero();
  // What the collaborators were asked and what the loop printed, each line led by its cycle.
  std::string trace = {};
  std::string walks = {};  // the cycles that read the catalogue, as ranges
  TrackerState after = {};
};

// One pause of a cycle: how many samples came before it, and how long it was.
struct Pause {
  std::size_t after = 0;
  std::chrono::milliseconds length{};

  bool operator==(const Pause&) const = default;
};

// A scripted phone, catalogue, store and status server, and what they saw.
struct ScriptedRun {
  explicit ScriptedRun(const Scenario& s) : scenario(s) {
    for (const auto& part : s.cycles) cycles.insert(cycles.end(), part.begin(), part.end());
  }

  const Scenario& scenario;
  std::vector<Cycle> cycles;
  TrackerState state;
  int cycle_number = 0;
  std::size_t samples_taken = 0;
  std::vector<Pause> pauses;  // this cycle's
  std::size_t verifications = 0, reports = 0, records = 0, loads = 0;
  std::string issued_code;
  std::string trace;
  std::string explained;  // the loop's reasons, each on a line
  std::vector<int> walks;

  // Notes `event` in the trace, led by its cycle.
  void note(const std::string& event) {
    trace += std::to_string(cycle_number) + " " + event + "\n";
  }
};

std::string text_of(const VideoId& videoid) {
  const auto* text = std::get_if<std::string>(&videoid);
  return text ? *text : "<not text>";
}

// The wall clock of a scripted run, which every report must carry.
constexpr std::int64_t kScriptedTime = 1'700'000'000;

TrackerOperations scripted_operations(ScriptedRun& run) {
  TrackerOperations operations;
  operations.get_music = [&run]() -> MusicSample {
    const std::vector<Sample>& samples = run.cycles[run.cycle_number - 1].samples;
    const std::size_t taken = run.samples_taken++;
    return {.description = taken < samples.size() ? samples[taken] : std::nullopt};
  };
  operations.pause = [&run](std::chrono::milliseconds length) {
    if (length != std::chrono::seconds(5) && length != run.scenario.idle_pause) {
      run.note("pause of " + std::to_string(length.count()) + " ms");
    }
    run.pauses.push_back({run.samples_taken, length});
  };
  operations.get_db_values = [&run]() -> std::optional<std::vector<CatalogueEntry>> {
    run.walks.push_back(run.cycle_number);
    if (!run.scenario.loads.at(run.loads++)) return std::nullopt;
    return run.scenario.catalogue;
  };
  operations.get_verification_code = [&run]() -> Sample {
    if (!run.scenario.codes.at(run.verifications++)) {
      run.note("no code a=" + std::to_string(run.state.a));
      return std::nullopt;
    }
    run.issued_code = "code" + std::to_string(run.verifications);
    return run.issued_code;
  };
  operations.send_status = [&run](const StatusReport& report) {
    if (report.verificationcode != run.issued_code) run.note("a report without a fresh code");
    if (report.time != kScriptedTime) run.note("a report without the clock's time");
    run.issued_code.clear();
    run.note("report " + report.music + " " + text_of(report.videoid) + " " + report.resetstatus +
             " a=" + std::to_string(run.state.a));
    return run.scenario.posts.at(run.reports++);
  };
  operations.record_play = [&run](const std::string& name) {
    const bool committed = run.scenario.records.at(run.records++);
    run.note("record " + name + (committed ? "" : " failed"));
    return committed;
  };
  operations.append_magisk_log_line = [&run](const std::string& line) { run.note("log " + line); };
  operations.unix_time = [] { return kScriptedTime; };
  operations.say = [&run](std::string_view line) { run.note("say " + std::string(line)); };
  operations.explain = [&run](std::string_view reason) {
    run.explained += std::string(reason) + "\n";
  };
  operations.idle_pause = run.scenario.idle_pause;
  return operations;
}

// The pauses of a cycle of `samples` scripted samples: the idle pause, if any, after a lone
// first sample that is none; otherwise 5 s between the second and third.
std::vector<Pause> pauses_of_a_cycle(std::size_t samples, std::chrono::milliseconds idle_pause) {
  if (samples > 1) return {{2, std::chrono::seconds(5)}};
  if (idle_pause > std::chrono::milliseconds::zero()) return {{1, idle_pause}};
  return {};
}

// Runs every scripted cycle. A cycle that did not take its scripted samples, with its pauses,
// shows in the trace.
void run_cycles(ScriptedRun& run, const TrackerOperations& operations) {
  while (run.cycle_number < static_cast<int>(run.cycles.size())) {
    ++run.cycle_number;
    run.samples_taken = 0;
    run.pauses.clear();
    run_cycle(run.state, operations);
    const std::size_t scripted = run.cycles[run.cycle_number - 1].samples.size();
    if (run.samples_taken != scripted ||
        run.pauses != pauses_of_a_cycle(scripted, run.scenario.idle_pause)) {
      std::string paused;
      for (const Pause& pause : run.pauses) {
        paused += " " + std::to_string(pause.after);
        if (pause.length != std::chrono::seconds(5)) {
          paused += " (" + std::to_string(pause.length.count()) + " ms)";
        }
      }
      run.note("took " + std::to_string(run.samples_taken) + " samples, paused after:" + paused);
    }
  }
}

// "3-11 14" for the cycles 3 to 11 and 14.
std::string ranges(const std::vector<int>& numbers) {
  std::string text;
  for (std::size_t i = 0; i < numbers.size();) {
    std::size_t last = i;
    while (last + 1 < numbers.size() && numbers[last + 1] == numbers[last] + 1) ++last;
    if (!text.empty()) text += " ";
    text += std::to_string(numbers[i]);
    if (last > i) text += "-" + std::to_string(numbers[last]);
    i = last + 1;
  }
  return text;
}

const std::string kReportAt3 = R"(3 report N vN true a=3
3 say Data sent
)";

const Scenario kScenarios[] = {
    {.name = "ordinary play: report at stable cycle 3, record at 11, then ignored",
     .cycles = {playing(D, 14)},
     .trace = kReportAt3 + R"(11 record N
11 say Marlune: N has been played.
11 log N has been played.
)",
     .walks = "3-11",
     .after =
         {.a = 0, .last_written = D, .last_sent = "N", .resetstatus = "false", .last_music = D}},
    {.name = "nothing playing for a long time changes nothing",
     .cycles = {playing(D, 5), silent(1000)},
     .trace = kReportAt3,
     .walks = "3-5",
     .after = {.a = 6, .last_sent = "N", .resetstatus = "false", .last_music = D}},
    {.name = "a first sample that differs only lets the cycle go on",
     .cycles = {std::vector<Cycle>(4, cycle(E, D, D))},
     .trace = kReportAt3,
     .walks = "3-4",
     .after = {.a = 5, .last_sent = "N", .resetstatus = "false", .last_music = D}},
    {.name = "second and third samples differing at 11 reset the counter, with no walk",
     .cycles = {playing(D, 10), {cycle(D, D, E)}},
     .trace = kReportAt3,
     .walks = "3-10",
     .after = {.a = 0, .last_sent = "N", .resetstatus = "false", .last_music = D}},
    {.name = "second and third samples both none, nothing recorded yet: no change",
     .cycles = {playing("Unknown", 5), std::vector<Cycle>(4, cycle(D, std::nullopt, std::nullopt))},
     .walks = "3-5",
     .after = {.a = 5}},
    {.name = "second and third samples both none after a record: counted, walked, no match",
     .cycles = {playing(D, 11), std::vector<Cycle>(4, cycle(D, std::nullopt, std::nullopt))},
     .trace = kReportAt3 + R"(11 record N
11 say Marlune: N has been played.
11 log N has been played.
)",
     .walks = "3-11 14-15",
     .after = {.a = 4, .last_written = D, .last_sent = "N", .resetstatus = "false"}},
    {.name = "an empty description matches no entry",
     .cycles = {playing("", 4)},
     .walks = "3-4",
     .after = {.a = 4, .last_music = ""}},
    {.name = "a description not in the catalogue counts without bound until samples differ",
     .cycles = {playing("Unknown", 40), {cycle("Unknown", "Unknown", D)}},
     .walks = "3-40",
     .after = {.a = 0, .last_music = "Unknown"}},
    {.name = "no code ever: nine verifications, record at stable cycle 12",
     .cycles = {playing(D, 13)},
     .codes = {.then = false},
     .trace = R"(3 no code a=3
4 no code a=4
5 no code a=5
6 no code a=6
7 no code a=7
8 no code a=8
9 no code a=9
10 no code a=10
11 no code a=11
12 record N
12 say Marlune: N has been played.
12 log N has been played.
)",
     .walks = "3-12",
     .after = {.a = 0, .last_written = D, .last_music = D}},
    {.name = "every report failing: attempts at 3, 5, 7 ... never at 12, never recorded",
     .cycles = {playing(D, 8)},
     .posts = {.then = false},
     .trace = R"(3 report N vN true a=3
3 say Can't reach the server.
4 report N vN true a=5
4 say Can't reach the server.
5 report N vN true a=7
5 say Can't reach the server.
6 report N vN true a=9
6 say Can't reach the server.
7 report N vN true a=11
7 say Can't reach the server.
8 report N vN true a=13
8 say Can't reach the server.
)",
     .walks = "3-8",
     .after = {.a = 14, .last_music = D}},
    {.name = "one failed report, then posted: record at 10; the next song reports false",
     .cycles = {playing(D, 10), playing(E, 3)},
     .posts = {.first = {false}},
     .trace = R"(3 report N vN true a=3
3 say Can't reach the server.
4 report N vN true a=5
4 say Data sent
10 record N
10 say Marlune: N has been played.
10 log N has been played.
13 report M vM false a=3
13 say Data sent
)",
     .walks = "3-10 13",
     .after =
         {.a = 4, .last_written = D, .last_sent = "M", .resetstatus = "false", .last_music = E}},
    {.name = "a recorded song is ignored, across stops and other songs, until another is recorded",
     .cycles = {playing(D, 14), silent(2), playing(D, 2), playing(E, 3), playing(D, 2),
                playing(E, 8), playing(D, 3)},
     .trace = kReportAt3 + R"(11 record N
11 say Marlune: N has been played.
11 log N has been played.
21 report M vM false a=3
21 say Data sent
31 record M
31 say Marlune: M has been played.
31 log M has been played.
34 report N vN false a=3
34 say Data sent
)",
     .walks = "3-11 21 24-31 34",
     .after =
         {.a = 4, .last_written = E, .last_sent = "N", .resetstatus = "false", .last_music = D}},
    {.name = "a reported song paused and resumed: not reported again, recorded 12 cycles later",
     .cycles = {playing(D, 5), {cycle(D, D, std::nullopt)}, playing(D, 12)},
     .trace = kReportAt3 + R"(18 record N
18 say Marlune: N has been played.
18 log N has been played.
)",
     .walks = "3-5 9-18",
     .after =
         {.a = 0, .last_written = D, .last_sent = "N", .resetstatus = "false", .last_music = D}},
    {.name = "a stop between cycles keeps the counter for the next song",
     .cycles = {playing(D, 8), silent(3), playing(E, 2)},
     .trace = kReportAt3 + R"(12 report M vM false a=10
12 say Data sent
13 record M
13 say Marlune: M has been played.
13 log M has been played.
)",
     .walks = "3-8 12-13",
     .after =
         {.a = 0, .last_written = E, .last_sent = "M", .resetstatus = "false", .last_music = E}},
    {.name = "a counter above 12 carries over: reported once, not recorded",
     .cycles = {playing("Unknown", 40), playing(D, 5)},
     .trace = R"(41 report N vN true a=41
41 say Data sent
)",
     .walks = "3-45",
     .after = {.a = 46, .last_sent = "N", .resetstatus = "false", .last_music = D}},
    {.name = "two names under one display name: six reports, the first recorded at 6",
     .cycles = {playing(D, 7)},
     .catalogue = {song("N1", "Song"), song("N2", "Song")},
     .trace = R"(3 report N1 vN1 true a=3
3 say Data sent
3 report N2 vN2 false a=4
3 say Data sent
4 report N1 vN1 false a=6
4 say Data sent
4 report N2 vN2 false a=7
4 say Data sent
5 report N1 vN1 false a=9
5 say Data sent
5 report N2 vN2 false a=10
5 say Data sent
6 record N1
6 say Marlune: N1 has been played.
6 log N1 has been played.
)",
     .walks = "3-6",
     .after =
         {.a = 0, .last_written = D, .last_sent = "N2", .resetstatus = "false", .last_music = D}},
    {.name = "a record does not end the walk: the next match is judged at the count it left",
     .cycles = {playing(D, 7)},
     .catalogue = {song("N", "Song"), song("P", "Song")},
     .posts = {.first = {true, false, false, false, false}},
     .trace = kReportAt3 + R"(3 report P vP false a=4
3 say Can't reach the server.
4 report P vP false a=6
4 say Can't reach the server.
5 report P vP false a=8
5 say Can't reach the server.
6 report P vP false a=10
6 say Can't reach the server.
7 record N
7 say Marlune: N has been played.
7 log N has been played.
7 report P vP false a=0
7 say Data sent
)",
     .walks = "3-7",
     .after =
         {.a = 1, .last_written = D, .last_sent = "P", .resetstatus = "false", .last_music = D}},
    {.name = "two identical entries: reported once, recorded once",
     .cycles = {playing(D, 12)},
     .catalogue = {song("N", "Song"), song("N", "Song")},
     .trace = kReportAt3 + R"(11 record N
11 say Marlune: N has been played.
11 log N has been played.
)",
     .walks = "3-11",
     .after =
         {.a = 0, .last_written = D, .last_sent = "N", .resetstatus = "false", .last_music = D}},
    {.name = "a failed record announces nothing and is recorded at the next stable cycle, once",
     .cycles = {playing(D, 14)},
     .records = {.first = {false}},
     .trace = kReportAt3 + R"(11 record N failed
12 record N
12 say Marlune: N has been played.
12 log N has been played.
)",
     .walks = "3-12",
     .after =
         {.a = 0, .last_written = D, .last_sent = "N", .resetstatus = "false", .last_music = D}},
    {.name = "a record failing at every try is tried at every stable cycle until it commits",
     .cycles = {playing(D, 14)},
     .records = {.first = {false, false}},
     .trace = kReportAt3 + R"(11 record N failed
12 record N failed
13 record N
13 say Marlune: N has been played.
13 log N has been played.
)",
     .walks = "3-13",
     .after =
         {.a = 0, .last_written = D, .last_sent = "N", .resetstatus = "false", .last_music = D}},
    {.name = "a failed record, then samples that differ: the count starts again from 0",
     .cycles = {playing(D, 11), {cycle(D, D, E)}, playing(D, 12)},
     .records = {.first = {false}},
     .trace = kReportAt3 + R"(11 record N failed
24 record N
24 say Marlune: N has been played.
24 log N has been played.
)",
     .walks = "3-11 15-24",
     .after =
         {.a = 0, .last_written = D, .last_sent = "N", .resetstatus = "false", .last_music = D}},
    // Regression: a walk that failed at the count of a play let the count pass it for good.
    {.name = "a catalogue not loaded when the play is due: recorded at the next stable cycle",
     .cycles = {playing(D, 13)},
     .loads = {.first = {true, true, true, true, true, true, true, true, false}},
     .trace = kReportAt3 + R"(12 record N
12 say Marlune: N has been played.
12 log N has been played.
)",
     .walks = "3-12",
     .after =
         {.a = 0, .last_written = D, .last_sent = "N", .resetstatus = "false", .last_music = D}},
    {.name = "a catalogue not loaded for many cycles: recorded at the first walk that loads",
     .cycles = {playing(D, 15)},
     .loads = {.first = std::vector<bool>(11, false)},
     .trace = R"(14 record N
14 say Marlune: N has been played.
14 log N has been played.
)",
     .walks = "3-14",
     .after = {.a = 0, .last_written = D, .last_music = D}},
    {.name = "a failed record leaves the count at 12 for the next identical entry",
     .cycles = {playing(D, 11)},
     .catalogue = {song("N", "Song"), song("N", "Song")},
     .records = {.first = {false}},
     .trace = kReportAt3 + R"(11 record N failed
11 record N
11 say Marlune: N has been played.
11 log N has been played.
)",
     .walks = "3-11",
     .after =
         {.a = 0, .last_written = D, .last_sent = "N", .resetstatus = "false", .last_music = D}},
};

TEST(TrackerLoop, ScriptedScenarios) {
  for (const Scenario& scenario : kScenarios) {
    SCOPED_TRACE(scenario.name);
    ScriptedRun run(scenario);
    run_cycles(run, scripted_operations(run));
    EXPECT_EQ(run.trace, scenario.trace);
    EXPECT_EQ(ranges(run.walks), scenario.walks);
    EXPECT_EQ(run.state, scenario.after);
    EXPECT_EQ(run.explained, "");
  }
}

// The idle pause takes the time of cycles in which nothing plays and nothing else: every scripted
// story, stops included, counts, walks, reports and records as it does without one.
TEST(TrackerLoop, AnIdlePauseFollowsOnlyCyclesWhoseFirstSampleIsNoneAndChangesNothingElse) {
  for (const std::chrono::milliseconds idle_pause :
       {std::chrono::milliseconds(1), std::chrono::milliseconds(1000),
        std::chrono::milliseconds(10'000)}) {
    for (Scenario scenario : kScenarios) {
      SCOPED_TRACE(std::string(scenario.name) + ", idle pause " +
                   std::to_string(idle_pause.count()) + " ms");
      scenario.idle_pause = idle_pause;
      ScriptedRun run(scenario);
      run_cycles(run, scripted_operations(run));
      EXPECT_EQ(run.trace, scenario.trace);
      EXPECT_EQ(ranges(run.walks), scenario.walks);
      EXPECT_EQ(run.state, scenario.after);
    }
  }
}

TEST(TrackerLoop, StartsFromTheInitialStateAndLeavesOnlyByAFatalEnd) {
  TrackerOperations operations;
  int samples = 0;
  operations.get_music = [&samples]() -> MusicSample {
    ++samples;
    return {.description = D};
  };
  operations.get_db_values = []() -> std::optional<std::vector<CatalogueEntry>> {
    throw FatalEnd{};
  };
  operations.pause = [](std::chrono::milliseconds) {};
  EXPECT_THROW(run_tracker_loop(operations), FatalEnd);
  EXPECT_EQ(samples, 9) << "the first walk comes at the third stable cycle";
}

// A failed dump gives none, as a silent phone does, and the loop pauses a second right after it;
// a dump in which nothing plays is not paused after. An idle pause follows either kind of none
// in the first sample, and only there.
TEST(TrackerLoop, PausesASecondAfterEachFailedDump) {
  const MusicSample failed = {.description = std::nullopt, .dump_failed = true};
  const std::vector<MusicSample> samples = {
      failed, {}, {.description = D}, failed, {.description = D}};
  const struct {
    std::chrono::milliseconds idle_pause;
    std::string events;
  } cases[] = {
      {std::chrono::milliseconds::zero(),
       "sample pause 1000 sample sample sample pause 1000 pause 5000 sample "},
      {std::chrono::milliseconds(250),
       "sample pause 1000 pause 250 sample pause 250 sample sample pause 1000 pause 5000 sample "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("idle pause " + std::to_string(c.idle_pause.count()) + " ms");
    std::size_t taken = 0;
    std::string events;
    TrackerOperations operations;
    operations.get_music = [&] {
      events += "sample ";
      return samples.at(taken++);
    };
    operations.pause = [&](std::chrono::milliseconds length) {
      events += "pause " + std::to_string(length.count()) + " ";
    };
    operations.idle_pause = c.idle_pause;
    TrackerState state;
    for (int cycle = 0; cycle < 3; ++cycle) run_cycle(state, operations);
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(state, TrackerState{});
  }
}

TEST(TrackerLoop, UnwritableMagiskLogStillAnnouncesThePlay) {
  test::reset_android_roots();
  const Scenario play = {.name = "play", .cycles = {playing(D, 11)}};
  ScriptedRun run(play);
  TrackerOperations operations = scripted_operations(run);
  operations.append_magisk_log_line = append_magisk_log_line;
  test::ConsoleCapture console;
  run_cycles(run, operations);
  EXPECT_EQ(console.explained(),
            "marlune: Could not append to /cache/magisk.log: No such file or directory\n");
  EXPECT_EQ(console.printed(), "");
  EXPECT_EQ(run.trace, kReportAt3 + R"(11 record N
11 say Marlune: N has been played.
)");
  EXPECT_EQ(
      run.state,
      (TrackerState{
          .a = 0, .last_written = D, .last_sent = "N", .resetstatus = "false", .last_music = D}));
  EXPECT_FALSE(test::exists("/cache"));
}

// `operation`, except that its call number `call` (from 1) runs out of memory instead.
template <typename Result, typename... Arguments>
std::function<Result(Arguments...)> out_of_memory_at(std::function<Result(Arguments...)> operation,
                                                     int call) {
  auto calls = std::make_shared<int>(0);
  return [operation, call, calls](Arguments... arguments) -> Result {
    if (++*calls == call) throw std::bad_alloc();
    return operation(arguments...);
  };
}

TEST(TrackerLoop, OutOfMemoryEndsTheCycleWithOneLineAndTheLoopGoesOn) {
  const struct {
    const char* name;
    void (*starve)(TrackerOperations&);
    int given_up;  // the cycle that runs out of memory
    std::string trace;
    TrackerState after;
  } cases[] = {
      {"the second sample of the first cycle: that cycle counts nothing",
       [](TrackerOperations& o) { o.get_music = out_of_memory_at(o.get_music, 2); },
       1,
       R"(1 took 1 samples, paused after:
4 report N vN true a=3
4 say Data sent
12 record N
12 say Marlune: N has been played.
12 log N has been played.
)",
       {.a = 0, .last_written = D, .last_sent = "N", .resetstatus = "false", .last_music = D}},
      {"the first walk: the count it reached stays",
       [](TrackerOperations& o) { o.get_db_values = out_of_memory_at(o.get_db_values, 1); },
       3,
       R"(4 report N vN true a=4
4 say Data sent
11 record N
11 say Marlune: N has been played.
11 log N has been played.
)",
       {.a = 0, .last_written = D, .last_sent = "N", .resetstatus = "false", .last_music = D}},
      {"the first report: neither counted nor sent",
       [](TrackerOperations& o) { o.send_status = out_of_memory_at(o.send_status, 1); },
       3,
       R"(4 report N vN true a=4
4 say Data sent
11 record N
11 say Marlune: N has been played.
11 log N has been played.
)",
       {.a = 0, .last_written = D, .last_sent = "N", .resetstatus = "false", .last_music = D}},
      {"the record itself: whether it committed is unknown, so it is never tried again",
       [](TrackerOperations& o) { o.record_play = out_of_memory_at(o.record_play, 1); },
       11,
       kReportAt3,
       {.a = 14, .last_sent = "N", .resetstatus = "false", .last_music = D}},
      {"the Magisk log after a record: the play stays recorded, once",
       [](TrackerOperations& o) {
         o.append_magisk_log_line = out_of_memory_at(o.append_magisk_log_line, 1);
       },
       11,
       kReportAt3 + R"(11 record N
11 say Marlune: N has been played.
)",
       {.a = 0, .last_written = D, .last_sent = "N", .resetstatus = "false", .last_music = D}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Scenario play = {.name = c.name, .cycles = {playing(D, 13)}};
    ScriptedRun run(play);
    TrackerOperations operations = scripted_operations(run);
    c.starve(operations);
    std::vector<int> paused_a_second;  // the cycles given up
    operations.pause = [&run, &paused_a_second,
                        pause = operations.pause](std::chrono::milliseconds s) {
      if (s == std::chrono::seconds(1)) {
        paused_a_second.push_back(run.cycle_number);
      } else {
        pause(s);
      }
    };
    run_cycles(run, operations);
    EXPECT_EQ(run.explained, "out of memory: this cycle is given up\n");
    EXPECT_EQ(paused_a_second, std::vector<int>{c.given_up});
    EXPECT_EQ(run.trace, c.trace);
    EXPECT_EQ(run.state, c.after);
  }
}

}  // namespace
}  // namespace marlune
