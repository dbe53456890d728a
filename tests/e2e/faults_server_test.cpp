// The status server failing under the real service: out of reach and then back, and accepting a
// connection without ever answering. Reports resume, and plays are recorded all the same.
#include <gtest/gtest.h>

#include <chrono>

#include "net/wire.hpp"
#include "support/eventually.hpp"
#include "support/fault_world.hpp"

namespace marlune::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

bool carries_reset_flag(const std::string& body, const char* flag) {
  return body.find(std::string("\"resetstatus\": \"") + flag + "\"") != std::string::npos;
}

class StatusServerFaults : public FaultTest {};

TEST_F(StatusServerFaults, UnreachableThenBackReportsResumeAndTheFlagWaitsForAPost) {
  const int port = unused_port();
  ::setenv("MSSERVER", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  RunningService& service = start_service();
  play("Song A");
  ASSERT_TRUE(service.wait_for_line(kUnreachable, kPlayLimit, 2));

  // Back, but the first report is cut off before its answer.
  TestHttpServer server(TestHttpServer::Transport::kPlain, port);
  Script script = accepting_script();
  script[wire::kReportPath].insert(script[wire::kReportPath].begin(),
                                   {200, {}, "", {}, ScriptedResponse::Action::kClose});
  server.set_script(script);
  ASSERT_TRUE(service.wait_for_line(play_line("Song A"), kPlayLimit));
  play("Song B");
  ASSERT_TRUE(service.wait_for_line("Data sent", kPlayLimit, 2));

  Lines lines = service.lines();
  const auto first_answer = std::find(lines.begin(), lines.end(), "Verification success");
  EXPECT_EQ(Lines(lines.begin(), first_answer), Lines(first_answer - lines.begin(), kUnreachable));
  EXPECT_EQ(Lines(first_answer, lines.end()),
            (Lines{"Verification success", kUnreachable, "Verification success", "Data sent",
                   play_line("Song A"), "Verification success", "Data sent"}));
  const std::vector<std::string> reports = bodies_for(server, wire::kReportPath);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_TRUE(carries_reset_flag(reports[0], "true")) << reports[0];  // cut off: not posted
  EXPECT_TRUE(carries_reset_flag(reports[1], "true")) << reports[1];  // the first posted
  EXPECT_TRUE(carries_reset_flag(reports[2], "false")) << reports[2];
  EXPECT_EQ(tallies().back(), (Tally{"Song A", 1}));
}

TEST_F(StatusServerFaults, SilentServerFailsAtTheTimeOutAndTheLoopGoesOn) {
  TestHttpServer server;
  Script script = accepting_script();
  script[wire::kVerifyKeyPath] = {{200, {}, "", {}, ScriptedResponse::Action::kHang}};
  server.set_script(script);
  ::setenv("MSSERVER", server.base_url().c_str(), 1);
  RunningService& service = start_service();
  play("Song A");

  ASSERT_TRUE(wait_until([&] { return !server.requests().empty(); }, kPlayLimit))
      << "the key was never sent";
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(service.wait_for_line(kUnreachable, kPlayLimit));
  // The answer never came: the exchange waited for the client's stall time-out.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 55s);
  server.set_script(accepting_script());
  ASSERT_TRUE(service.wait_for_line(play_line("Song A"), kPlayLimit));

  EXPECT_EQ(service.lines(),
            (Lines{kUnreachable, "Verification success", "Data sent", play_line("Song A")}));
  EXPECT_EQ(tallies().back(), (Tally{"Song A", 1}));
}

}  // namespace
}  // namespace marlune::test
