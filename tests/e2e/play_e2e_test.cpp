// One ordinary play seen from outside: the real binary on a simulated phone whose song starts
// while the service runs, a catalogue in its working directory and a real status server on
// loopback, from the first steady sample to the recorded play. It waits for the real pauses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "net/wire.hpp"
#include "support/fake_phone.hpp"
#include "support/http_test_server.hpp"
#include "support/sandbox_fs.hpp"
#include "support/service_run.hpp"
#include "support/sql_files.hpp"
#include "support/tallies.hpp"

namespace marlune {
namespace {

using namespace std::chrono_literals;
using test::RecordedRequest;
using test::ScriptedResponse;

using Lines = std::vector<std::string>;

constexpr const char* kWorkingDirectory = "/sdcard/marlune";
constexpr const char* kMagiskLog = "/cache/magisk.log";

// The song that plays follows an entry with the same title by another artist. Its album is NULL
// and its name holds a letter outside ASCII, which the report escapes and the log keeps as it is.
const std::vector<std::string> kCatalogueRows = {
    "('Gymnopédie (cover)', 'vid-cover', 'cover.mp3', 'x', 'A Cover Band', NULL, "
    "'Gymnopédie No. 1')",
    "('Gymnopédie No. 1', 'vid-gymnopedie-1', 'gymno1.flac', 'x', 'Erik Satie', NULL, "
    "'Gymnopédie No. 1')"};
constexpr const char* kDescription = "Gymnopédie No. 1, Erik Satie, Music";
constexpr const char* kPlayLine = "Marlune: Gymnopédie No. 1 has been played.";

// Eleven steady cycles of at least one 5-second pause each, and the pauses of three before the
// report; the limits leave room for a slow machine.
constexpr auto kPlayTime = 55s;
constexpr auto kReportTime = 15s;
constexpr auto kWaitLimit = 120s;

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(PlayEndToEnd, OrdinaryPlayIsReportedOnceThenRecorded) {
  test::reset_android_roots();
  test::make_directories(kWorkingDirectory);
  test::make_directories("/cache");
  test::write_file(std::string(kWorkingDirectory) + "/key.txt", "e2e key\n");
  test::write_file(kMagiskLog, "earlier line of the root framework\n");
  test::run_sql(std::string(kWorkingDirectory) + "/music.db",
                test::catalogue_statements(kCatalogueRows));

  const std::string code(64, 'c');
  test::TestHttpServer server;
  ScriptedResponse issued;
  issued.body = code;
  server.set_script({{wire::kVerifyKeyPath, {issued}}, {wire::kReportPath, {ScriptedResponse{}}}});
  ::setenv("MSSERVER", server.base_url().c_str(), 1);
  test::install_fake_dumpsys();

  test::RunningService service;
  std::this_thread::sleep_for(1s);  // idle cycles: nothing plays yet
  const auto song_started = std::chrono::steady_clock::now();
  const std::int64_t song_started_unix = unix_seconds();
  test::set_dump(test::media_session_dump(kDescription));

  ASSERT_TRUE(service.wait_for_line("Data sent", kWaitLimit));
  EXPECT_GE(std::chrono::steady_clock::now() - song_started, kReportTime);
  const std::int64_t reported_unix = unix_seconds();
  ASSERT_TRUE(service.wait_for_line(kPlayLine, kWaitLimit));
  EXPECT_GE(std::chrono::steady_clock::now() - song_started, kPlayTime);
  const std::string log = "earlier line of the root framework\nGymnopédie No. 1 has been played.\n";
  // The service appends the Magisk log line just after it prints the play line.
  const std::string logged = test::read_file_once_it_is(kMagiskLog, log, 10s);
  service.stop();

  EXPECT_EQ(service.lines(), (Lines{"Verification success", "Data sent", kPlayLine}));

  const std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].target, "POST /verifykey");
  EXPECT_EQ(requests[0].body, R"({"key": "e2e key\n"})");
  EXPECT_EQ(requests[1].method + " " + requests[1].target, "POST /musicstatus.html");
  const std::regex report(R"re(\{"music": "Gymnop\\u00e9die No\. 1", "time": "(\d+)", )re"
                          R"re("videoid": "vid-gymnopedie-1", "verificationcode": "c{64}", )re"
                          R"re("resetstatus": "true"\})re");
  std::smatch report_parts;
  ASSERT_TRUE(std::regex_match(requests[1].body, report_parts, report)) << requests[1].body;
  const std::int64_t time = std::stoll(report_parts[1].str());
  EXPECT_GE(time, song_started_unix);
  EXPECT_LE(time, reported_unix);

  EXPECT_EQ(test::tallies(std::string(kWorkingDirectory) + "/count.db"),
            (std::vector<test::Tally>{{"Gymnopédie No. 1", 1}}));
  EXPECT_EQ(logged, log);
}

}  // namespace
}  // namespace marlune
