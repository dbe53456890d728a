// Host names on the phone, under the real service in the phone root: Android's resolver daemon
// (the fake, its socket bound at /dev/socket/dnsproxyd) is asked for every status server, named
// by host names that only the daemon knows; an IPv4 and an IPv6 answer each carry a play, a
// redirect goes to a second such name, and a failed lookup is a server out of reach for as long
// as it fails. Where the root has a resolv.conf, the C library resolves and the daemon is never
// asked.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "net/wire.hpp"
#include "support/fake_phone.hpp"
#include "support/fake_resolver_daemon.hpp"
#include "support/fault_world.hpp"
#include "support/sandbox_fs.hpp"

namespace marlune::test {
namespace {

using Lines = std::vector<std::string>;

// The command the service sends for `host`: either family, stream sockets, default network.
std::string lookup_of(const std::string& host) { return "getaddrinfo " + host + " ^ 0 0 1 0 0"; }

std::string address_answer(const std::string& host, const std::string& address) {
  return R"({")" + host + R"(": [")" + address + R"("]})";
}

ScriptedResponse redirect_to(const std::string& url) { return {307, {{"Location", url}}, ""}; }

class PhoneResolver : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    ASSERT_TRUE(runs_in_phone_root());
  }

  // The daemon that services started from now on ask.
  FakeResolverDaemon& use_daemon(const std::string& script) {
    daemon_ = std::make_unique<FakeResolverDaemon>(script);
    set_resolver_socket(daemon_->directory() + "/dnsproxyd");
    return *daemon_;
  }

  // Plays "Song A" until it is recorded; gives what the service printed.
  Lines play_until_recorded() {
    RunningService& service = start_service();
    play("Song A");
    EXPECT_TRUE(service.wait_for_line(play_line("Song A"), kPlayLimit));
    return service.lines();
  }

  std::unique_ptr<FakeResolverDaemon> daemon_;
};

TEST_F(PhoneResolver, PlayThroughAnIpv4AnswerAndARedirectToASecondName) {
  TestHttpServer first;
  TestHttpServer second;
  second.set_script(accepting_script());
  const std::string second_url = "http://status-two.phone.test:" + std::to_string(second.port());
  first.set_script({{wire::kVerifyKeyPath, {redirect_to(second_url + wire::kVerifyKeyPath)}},
                    {wire::kReportPath, {redirect_to(second_url + wire::kReportPath)}}});
  FakeResolverDaemon& daemon = use_daemon(R"({"status-one.phone.test": ["127.0.0.1"],)"
                                          R"( "status-two.phone.test": ["127.0.0.1"]})");
  ::setenv("MSSERVER", ("http://status-one.phone.test:" + std::to_string(first.port())).c_str(), 1);

  EXPECT_EQ(play_until_recorded(),
            (Lines{"Verification success", "Data sent", play_line("Song A")}));
  EXPECT_EQ(first.requests().size(), 2u);
  ASSERT_EQ(bodies_for(second, wire::kReportPath).size(), 1u);
  EXPECT_NE(bodies_for(second, wire::kReportPath)[0].find(kSecretCode), std::string::npos);
  EXPECT_EQ(daemon.commands(),
            (Lines{lookup_of("status-one.phone.test"), lookup_of("status-two.phone.test"),
                   lookup_of("status-one.phone.test"), lookup_of("status-two.phone.test")}));
  EXPECT_EQ(tallies().back(), (Tally{"Song A", 1}));
}

TEST_F(PhoneResolver, PlayThroughAnIpv6Answer) {
  TestHttpServer server(TestHttpServer::Transport::kPlain, 0, "::1");
  server.set_script(accepting_script());
  FakeResolverDaemon& daemon = use_daemon(address_answer("status-six.phone.test", "::1"));
  ::setenv("MSSERVER", ("http://status-six.phone.test:" + std::to_string(server.port())).c_str(),
           1);

  EXPECT_EQ(play_until_recorded(),
            (Lines{"Verification success", "Data sent", play_line("Song A")}));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(daemon.commands(), Lines(2, lookup_of("status-six.phone.test")));
}

TEST_F(PhoneResolver, NameTheDaemonDoesNotKnowIsUnreachableUntilItDoes) {
  TestHttpServer server;
  server.set_script(accepting_script());
  FakeResolverDaemon& daemon = use_daemon(R"({"*": {"eai": 8}})");  // EAI_NONAME
  ::setenv("MSSERVER", ("http://status.phone.test:" + std::to_string(server.port())).c_str(), 1);
  RunningService& service = start_service();
  play("Song A");
  ASSERT_TRUE(service.wait_for_line(kUnreachable, kPlayLimit, 2));
  daemon.set_script(address_answer("status.phone.test", "127.0.0.1"));
  ASSERT_TRUE(service.wait_for_line("Data sent", kPlayLimit));

  const Lines lines = service.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(Lines(lines.begin(), lines.end() - 2), Lines(lines.size() - 2, kUnreachable));
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()), (Lines{"Verification success", "Data sent"}));
  EXPECT_EQ(server.requests().size(), 2u);  // nothing reached it while the name failed
  EXPECT_EQ(daemon.commands(), Lines(lines.size(), lookup_of("status.phone.test")));
}

TEST_F(PhoneResolver, WithAResolvConfTheCLibraryResolvesAndTheDaemonIsNotAsked) {
  TestHttpServer server;
  server.set_script(accepting_script());
  // The daemon would send the service nowhere; the hosts file names the server.
  FakeResolverDaemon& daemon = use_daemon(address_answer("status.linux.test", "192.0.2.1"));
  make_directories(std::string(kPhoneDirectory) + "/etc");
  write_file(std::string(kPhoneDirectory) + "/etc/resolv.conf", "nameserver 127.0.0.1\n");
  add_phone_host("status.linux.test", "127.0.0.1");
  ::setenv("MSSERVER", ("http://status.linux.test:" + std::to_string(server.port())).c_str(), 1);
  RunningService& service = start_service();
  play("Song A");
  ASSERT_TRUE(service.wait_for_line("Data sent", kPlayLimit));

  EXPECT_EQ(service.lines(), (Lines{"Verification success", "Data sent"}));
  EXPECT_EQ(daemon.commands(), Lines{});
}

}  // namespace
}  // namespace marlune::test
