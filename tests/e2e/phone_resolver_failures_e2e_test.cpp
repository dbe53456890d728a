// Android's resolver daemon failing under the real service in the phone root: a daemon socket
// that refuses the connection or a daemon that answers garbage is a server out of reach whose
// reason names the daemon, never a lookup left to the C library; and a slow lookup takes its
// time out of the exchange's total time-out instead of adding to it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "net/wire.hpp"
#include "support/eventually.hpp"
#include "support/fake_phone.hpp"
#include "support/fake_resolver_daemon.hpp"
#include "support/fault_world.hpp"
#include "support/sandbox_fs.hpp"

namespace marlune::test {
namespace {

using Clock = std::chrono::steady_clock;

// The status server's exchanges end this long after they began.
constexpr std::chrono::seconds kExchangeTimeOut{90};
// A lookup the daemon answers just before the service's own bound for one lookup (10 s).
constexpr const char* kSlowAnswer = R"({"addresses": ["127.0.0.1"], "delay": 9})";

class PhoneResolverFailures : public FaultTest {
 protected:
  void SetUp() override {
    FaultTest::SetUp();
    ASSERT_TRUE(runs_in_phone_root());
    ::setenv("MSSERVER", ("http://status.phone.test:" + std::to_string(server_.port())).c_str(), 1);
    server_.set_script(accepting_script());
  }

  // Waits until the daemon has received its first command; false past `limit`.
  static bool wait_for_first_lookup(const FakeResolverDaemon& daemon, std::chrono::seconds limit) {
    return wait_until([&] { return !daemon.commands().empty(); }, limit,
                      std::chrono::milliseconds(20));
  }

  TestHttpServer server_;
};

// Regression: a daemon socket that refused the connection left the name to the C library, whose
// "Could not resolve host" said nothing of the daemon.
TEST_F(PhoneResolverFailures, RefusingOrGarbledDaemonIsAnUnreachableServerNamingTheDaemon) {
  FakeResolverDaemon garbled(R"({"*": {"raw_hex": "3530300a 01ff00"}})");
  const std::string stale = garbled.directory() + "/stale";
  make_stale_socket(stale);
  struct Case {
    const char* name;
    std::string socket;
    std::string reason;
  };
  const Case cases[] = {
      {"refuses the connection", stale, "the resolver daemon refused the connection"},
      {"answers garbage", garbled.directory() + "/dnsproxyd",
       "the resolver daemon's reply is not understood"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_resolver_socket(c.socket);
    RunningService& service = start_service();
    play("Song A");
    ASSERT_TRUE(service.wait_for_line(kUnreachable, kPlayLimit, 2));
    service.stop();
    const std::string failure =
        "marlune: the exchange with /verifykey failed: Could not resolve "
        "host: status.phone.test (" +
        c.reason + ")";
    EXPECT_EQ(count_of(split_lines(service.errors()), failure), 2) << service.errors();
    play_nothing();
  }
  EXPECT_TRUE(server_.requests().empty());
}

// Regression: the lookup came before the exchange's time was counted, so a slow daemon made the
// exchange last its lookup on top of the whole total time-out.
TEST_F(PhoneResolverFailures, SlowLookupTakesItsTimeOutOfTheExchangesTimeOut) {
  FakeResolverDaemon daemon(std::string(R"({"status.phone.test": )") + kSlowAnswer + "}");
  set_resolver_socket(daemon.directory() + "/dnsproxyd");
  ScriptedResponse trickle{200, {}, std::string(1000, 't')};
  trickle.bytes_per_second = 4;  // fast enough for the stall limit, far too slow to finish
  server_.set_script({{wire::kVerifyKeyPath, {trickle}}});
  RunningService& service = start_service();
  play("Song A");
  ASSERT_TRUE(wait_for_first_lookup(daemon, kPlayLimit));
  const auto began = Clock::now();
  ASSERT_TRUE(service.wait_for_line(kUnreachable, kExchangeTimeOut + kPlayLimit));
  const auto lasted = Clock::now() - began;

  EXPECT_LT(lasted, kExchangeTimeOut + std::chrono::seconds(5)) << "the lookup came on top";
  EXPECT_GT(lasted, kExchangeTimeOut - std::chrono::seconds(5));
  EXPECT_EQ(service.lines(), std::vector<std::string>{kUnreachable});
  EXPECT_NE(service.errors().find("the exchange with /verifykey failed: Operation timed out"),
            std::string::npos)
      << service.errors();
  EXPECT_EQ(server_.requests().size(), 1u);
}

}  // namespace
}  // namespace marlune::test
