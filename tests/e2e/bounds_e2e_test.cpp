// Hostile status servers against the real service: answers that decode to a gigabyte, that
// never end or that are a gigabyte plain; a certificate naming its host only in its common
// name; a redirect from https down to http. Each exchange fails with one reason on standard
// error (a report drops its answer as it arrives, and fails past the answer's bound), the
// service's memory stays under one fixed figure, and it plays on to the recorded play.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bounds.hpp"
#include "net/wire.hpp"
#include "support/fault_world.hpp"
#include "support/service_run.hpp"

namespace marlune::test {
namespace {

using Lines = std::vector<std::string>;
using Coding = ScriptedResponse::Coding;
using Transport = TestHttpServer::Transport;

constexpr std::int64_t kGibibyte = std::int64_t{1} << 30;

ScriptedResponse generated(std::int64_t size, std::vector<Coding> codings, bool chunked = true) {
  ScriptedResponse response;
  response.generated = ScriptedResponse::Generated{size, std::move(codings), chunked};
  return response;
}

// The lines of standard error that hold `part`.
Lines reasons_with(const RunningService& service, const std::string& part) {
  Lines found;
  for (const std::string& line : split_lines(service.errors())) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

class Bounds : public FaultTest {};

TEST_F(Bounds, BombsEndlessAndHugeAnswersLeaveMemoryFlatAndThePlayRecorded) {
  TestHttpServer server;
  Script script = accepting_script();
  const ScriptedResponse code = script[wire::kVerifyKeyPath].front();
  script[wire::kVerifyKeyPath] = {generated(kGibibyte, {Coding::kGzip}),
                                  generated(ScriptedResponse::kEndless, {}),
                                  code,
                                  code,
                                  generated(kGibibyte, {Coding::kBrotli}),
                                  code};
  script[wire::kReportPath] = {generated(kGibibyte, {}, false),  // 1 GiB with its length
                               script[wire::kReportPath].front()};
  server.set_script(script);
  ::setenv("MSSERVER", server.base_url().c_str(), 1);
  RunningService& service = start_service();
  play("Song A");
  ASSERT_TRUE(service.wait_for_line("Data sent", kPlayLimit));
  expect_peak_rss_bounded(peak_rss_kib(service.pid()).value_or(0));
  change_song_during_pause("Song B");
  ASSERT_TRUE(service.wait_for_line(play_line("Song B"), kPlayLimit));
  expect_peak_rss_bounded(peak_rss_kib(service.pid()).value_or(0), kBrotliWindowKib);

  EXPECT_EQ(service.lines(), (Lines{kUnreachable, kUnreachable, "Verification success",
                                    kUnreachable, "Verification success", "Data sent", kUnreachable,
                                    "Verification success", "Data sent", play_line("Song B")}));
  EXPECT_EQ(reasons_with(service, "limit of 65536 bytes").size(), 3u) << service.errors();
  EXPECT_EQ(reasons_with(service, "limit of 1048576 bytes").size(), 1u) << service.errors();
  EXPECT_EQ(bodies_for(server, wire::kReportPath).size(), 3u);
  EXPECT_EQ(tallies().back(), (Tally{"Song B", 1}));
}

TEST_F(Bounds, CommonNameOnlyAndHttpsToHttpFailAndTheEndpointPathIsSentAsWritten) {
  const int port = unused_port();
  auto server = std::make_unique<TestHttpServer>(Transport::kTlsCommonNameOnly, port);
  server->set_script(accepting_script());
  TestHttpServer clear;
  clear.set_script(accepting_script());
  // The host is named, so only the common name of the first certificate could match it.
  ::setenv("MSSERVER", ("https://localhost:" + std::to_string(port) + "/a/..").c_str(), 1);
  const std::string binary = service_copy();
  trust_only(test_certificates().ca);
  RunningService& service = start_service(binary);
  play("Song A");
  ASSERT_TRUE(service.wait_for_line(kUnreachable, kPlayLimit));
  EXPECT_TRUE(server->requests().empty());

  // The same host with a certificate that names it, whose first answer sends the key on to
  // plain http.
  server.reset();
  server = std::make_unique<TestHttpServer>(Transport::kTls, port);
  Script script = accepting_script();
  script["/a/../verifykey"] = {{307, {{"Location", clear.url(wire::kVerifyKeyPath)}}, ""},
                               script[wire::kVerifyKeyPath].front()};
  script["/a/../musicstatus.html"] = script[wire::kReportPath];
  server->set_script(script);
  ASSERT_TRUE(service.wait_for_line(play_line("Song A"), kPlayLimit));

  EXPECT_EQ(service.lines(), (Lines{kUnreachable, kUnreachable, "Verification success", "Data sent",
                                    play_line("Song A")}));
  EXPECT_TRUE(clear.requests().empty()) << "the key went out in clear";
  Lines targets;
  for (const RecordedRequest& request : server->requests()) targets.push_back(request.target);
  EXPECT_EQ(targets, (Lines{"/a/../verifykey", "/a/../verifykey", "/a/../musicstatus.html"}));
  EXPECT_EQ(reasons_with(service, "hostname mismatch").size(), 1u) << service.errors();
  EXPECT_EQ(reasons_with(service, "https down to plain http").size(), 1u) << service.errors();
  expect_peak_rss_bounded(peak_rss_kib(service.pid()).value_or(0));
}

}  // namespace
}  // namespace marlune::test
