// The key and the verification code go to the status server and nowhere else. A play with every
// kind of answer (not a code, a report cut off, a report posted) leaves neither in what the
// service prints, in its errors or in any file it writes; the fixture searches them all, as it
// does after every fault test.
#include <gtest/gtest.h>

#include <chrono>

#include "net/wire.hpp"
#include "support/fault_world.hpp"
#include "support/sandbox_fs.hpp"

namespace marlune::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

class Secrets : public FaultTest {};

TEST_F(Secrets, KeyAndCodeStayBetweenTheServiceAndTheServer) {
  TestHttpServer server;
  Script script = accepting_script();
  script[wire::kVerifyKeyPath].insert(script[wire::kVerifyKeyPath].begin(),
                                      {200, {}, std::string(kSecretCode) + "\n"});  // 65 characters
  script[wire::kReportPath].insert(script[wire::kReportPath].begin(),
                                   {200, {}, "", {}, ScriptedResponse::Action::kClose});
  server.set_script(script);
  ::setenv("MSSERVER", server.base_url().c_str(), 1);
  RunningService& service = start_service();
  play("Song A");
  ASSERT_TRUE(service.wait_for_line(play_line("Song A"), kPlayLimit));

  EXPECT_EQ(service.lines(),
            (Lines{"Unexpected response", "Verification success", "Can't reach the server.",
                   "Verification success", "Data sent", play_line("Song A")}));
  // The secrets did travel, so their absence elsewhere means something.
  const std::vector<std::string> keys = bodies_for(server, wire::kVerifyKeyPath);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), "{\"key\": \"" + std::string(kSecretKey) + "\\n\"}");
  EXPECT_NE(bodies_for(server, wire::kReportPath).back().find(kSecretCode), std::string::npos);
  // The Magisk log line comes just after the play line.
  EXPECT_EQ(read_file_once_it_is(kMagiskLog, "Song A has been played.\n", 10s),
            "Song A has been played.\n");
}

}  // namespace
}  // namespace marlune::test
