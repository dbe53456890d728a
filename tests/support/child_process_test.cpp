// A test's child processes: what stop gives back and how the child ended, the standard streams
// it is given and no other descriptor of the test, and a Python peer that ends before it is
// ready failing its start as such, named, rather than as one that did not listen in time.
#include "support/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>

#include "base/unique_fd.hpp"
#include "support/eventually.hpp"
#include "support/sandbox_fs.hpp"

namespace marlune::test {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, StopGivesTheExitStatusOrMinusOneWhenKilledAndTheWaitStatusTheSignal) {
  const struct {
    const char* script;
    bool wait_for_its_end;
    int exit_status;
    int signal;  // 0: none ended it
  } cases[] = {
      {"exit 3", true, 3, 0},
      {"exit 0", true, 0, 0},
      {"sleep 60", false, -1, SIGKILL},  // killed by the stop
      {"kill -TERM $$", true, -1, SIGTERM},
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
    const int status = child.wait_status();
    EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, c.signal);
  }
}

UniqueFd open_for_writing(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

TEST(ChildProcess, ChildGetsTheGivenStandardStreamsAndNoOtherDescriptorOfTheTest) {
  std::array<int, 2> input{};
  ASSERT_EQ(::pipe2(input.data(), O_CLOEXEC), 0);
  const UniqueFd input_read(input[0]);
  UniqueFd input_write(input[1]);
  ASSERT_EQ(::write(input_write.get(), "hello\n", 6), 6);
  input_write.reset();
  const std::string output_path = ::testing::TempDir() + "child-output.txt";
  const std::string errors_path = ::testing::TempDir() + "child-errors.txt";
  const UniqueFd output = open_for_writing(output_path);
  const UniqueFd errors = open_for_writing(errors_path);
  // A descriptor the test holds open without close-on-exec, which the child must not get.
  const UniqueFd held(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(output.valid() && errors.valid() && held.valid());

  ChildProcess child({"/bin/sh", "-c", "read line; echo \"$line\"; echo oops >&2; ls /proc/$$/fd"},
                     {.output = output.get(), .errors = errors.get(), .input = input_read.get()});
  ASSERT_TRUE(wait_until([&] { return child.ended(); }, 10s, 5ms));
  EXPECT_EQ(child.stop(), 0);
  EXPECT_EQ(read_file(output_path), "hello\n0\n1\n2\n");
  EXPECT_EQ(read_file(errors_path), "oops\n");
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
