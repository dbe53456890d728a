// The answer to a status report under the real service: it is never used, so it is dropped as it
// arrives up to its bound, and an answer that never ends fails the report as soon as it passes
// that bound, not at the exchange's total time-out; the loop goes on and the next report is sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/wire.hpp"
#include "support/fault_world.hpp"

namespace marlune::test {
namespace {

using Lines = std::vector<std::string>;

// Past this, the report was held to the exchange's total time-out of 90 s.
constexpr std::chrono::seconds kWellBeforeTheTimeOut{45};

class ReportAnswer : public FaultTest {};

// Regression: an endless answer to /musicstatus.html held the loop for the exchange's 90 s.
TEST_F(ReportAnswer, AnEndlessAnswerFailsTheReportAtItsBoundAndTheLoopGoesOn) {
  TestHttpServer server;
  Script script = accepting_script();
  ScriptedResponse endless;
  endless.generated = ScriptedResponse::Generated{ScriptedResponse::kEndless, {}};
  script[wire::kReportPath].insert(script[wire::kReportPath].begin(), endless);
  server.set_script(script);
  ::setenv("MSSERVER", server.base_url().c_str(), 1);
  RunningService& service = start_service();
  play("Song A");
  ASSERT_TRUE(service.wait_for_line("Verification success", kPlayLimit));
  ASSERT_TRUE(service.wait_for_line(kUnreachable, kWellBeforeTheTimeOut))
      << "the endless answer held the report";
  ASSERT_TRUE(service.wait_for_line("Data sent", kPlayLimit));

  EXPECT_EQ(service.lines(),
            (Lines{"Verification success", kUnreachable, "Verification success", "Data sent"}));
  EXPECT_NE(service.errors().find(
                "the exchange with /musicstatus.html failed: the answer passed its limit of "
                "1048576 bytes"),
            std::string::npos)
      << service.errors();
  const std::vector<std::string> reports = bodies_for(server, wire::kReportPath);
  ASSERT_EQ(reports.size(), 2u);
  for (const std::string& report : reports) {
    EXPECT_NE(report.find(R"("resetstatus": "true")"), std::string::npos) << report;
  }
}

}  // namespace
}  // namespace marlune::test
