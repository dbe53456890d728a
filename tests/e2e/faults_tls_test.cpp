// TLS failures under the real service: a server whose CA the service does not trust, a
// certificate for another host name, and no cacert.pem at all. Each is "Can't reach the
// server." with no report made, while the play is still recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "support/fault_world.hpp"

namespace marlune::test {
namespace {

using Lines = std::vector<std::string>;
using Transport = TestHttpServer::Transport;

class TlsFaults : public FaultTest {};

TEST_F(TlsFaults, EachFailureIsUnreachableWithNoReportAndThePlayIsRecorded) {
  const int port = unused_port();
  auto server = std::make_unique<TestHttpServer>(Transport::kTls, port);
  server->set_script(accepting_script());
  ::setenv("MSSERVER", ("https://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  const TestCertificates& certificates = test_certificates();
  const std::string binary = service_copy();
  trust_only(certificates.ca);
  RunningService& service = start_service(binary);

  // The same server and bundle serve a report before anything is broken.
  play("Song B");
  ASSERT_TRUE(service.wait_for_line("Data sent", kPlayLimit));
  change_song_during_pause("Song A");

  const struct {
    const char* fault;
    Transport transport;
    std::string bundle;
  } faults[] = {
      {"unknown CA", Transport::kTls, certificates.other_ca},
      {"wrong host name", Transport::kTlsWrongHost, certificates.ca},
      {"no cacert.pem", Transport::kTls, ""},
  };
  int failures = 0;
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.fault);
    server.reset();
    server = std::make_unique<TestHttpServer>(fault.transport, port);
    server->set_script(accepting_script());
    trust_only(fault.bundle);
    ASSERT_TRUE(service.wait_for_line(kUnreachable, kPlayLimit, ++failures));
    EXPECT_TRUE(server->requests().empty());
  }
  ASSERT_TRUE(service.wait_for_line(play_line("Song A"), kPlayLimit));

  EXPECT_TRUE(server->requests().empty());
  const Lines lines = service.lines();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 2), (Lines{"Verification success", "Data sent"}));
  EXPECT_EQ(Lines(lines.begin() + 2, lines.end() - 1), Lines(lines.size() - 3, kUnreachable));
  EXPECT_EQ(lines.back(), play_line("Song A"));
  EXPECT_EQ(tallies().back(), (Tally{"Song A", 1}));
}

}  // namespace
}  // namespace marlune::test
