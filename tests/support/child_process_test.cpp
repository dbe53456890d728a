// A test's child processes: what stop gives back, and a Python peer that ends before it is
// ready failing its start as such, named, rather than as one that did not listen in time.
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "support/eventually.hpp"

namespace marlune::test {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, StopGivesTheExitStatusOrMinusOneWhenKilled) {
  const struct {
    const char* script;
    bool wait_for_its_end;
    int exit_status;
  } cases[] = {
      {"exit 3", true, 3},
      {"exit 0", true, 0},
      {"sleep 60", false, -1},  // killed by the stop
      {"kill -TERM $$", true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ChildProcess child({"/bin/sh", "-c", c.script});
    if (c.wait_for_its_end) {
      ASSERT_TRUE(wait_until([&] { return child.ended(); }, 10s, 5ms));
    }
    EXPECT_EQ(child.stop(), c.exit_status);
    EXPECT_TRUE(child.ended());
    EXPECT_EQ(child.stop(), c.exit_status);  // a second stop changes nothing
  }
}

TEST(ChildProcess, PythonPeerThatEndsBeforeItIsReadyFailsItsStartByName) {
  try {
    start_python_peer("no_such_peer.py", {}, "/tmp/never-ready", "the missing peer");
    FAIL() << "the start did not fail";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "the missing peer ended before it listened");
  }
}

}  // namespace
}  // namespace marlune::test
