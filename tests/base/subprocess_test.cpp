#include "base/subprocess.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>

#include "base/unique_fd.hpp"

namespace marlune {
namespace {

using namespace std::chrono_literals;
using Outcome = CapturedRun::Outcome;

CapturedRun shell(const std::string& script, std::chrono::milliseconds limit = 10s) {
  return run_captured({"sh", "-c", script}, limit);
}

TEST(Subprocess, ReadsSeveralMegabytesWhole) {
  const CapturedRun run = shell("head -c 6000000 /dev/zero | tr '\\0' x");
  EXPECT_EQ(run.outcome, Outcome::kExited);
  EXPECT_EQ(run.output, std::string(6'000'000, 'x'));
}

TEST(Subprocess, ReportsExitStatusAndSignal) {
  const CapturedRun exited = shell("echo partial; exit 127");
  EXPECT_EQ(exited.outcome, Outcome::kExited);
  EXPECT_EQ(exited.exit_status, 127);
  EXPECT_EQ(exited.output, "partial\n");

  const CapturedRun killed = shell("kill -TERM $$");
  EXPECT_EQ(killed.outcome, Outcome::kKilledBySignal);
  EXPECT_EQ(killed.signal, SIGTERM);
}

TEST(Subprocess, ProgramThatCannotRunIsNotStarted) {
  const std::string not_executable = ::testing::TempDir() + "not-executable";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  const struct {
    std::string program;
    std::string failure;
  } cases[] = {
      {"no-such-program-anywhere",
       "cannot start no-such-program-anywhere: No such file or directory"},
      {"/no/such/directory/sh", "cannot start /no/such/directory/sh: No such file or directory"},
      {not_executable, "cannot start " + not_executable + ": Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const CapturedRun run = run_captured({c.program}, 1s);
    EXPECT_EQ(run.outcome, Outcome::kNotStarted);
    EXPECT_EQ(run.failure, c.failure);
  }
}

TEST(Subprocess, TimeLimitKillsTheWholeGroup) {
  const auto started = std::chrono::steady_clock::now();
  // The grandchild keeps the pipe open: only killing the group ends the read.
  const CapturedRun run = shell("echo started; sleep 30 & sleep 30", 300ms);
  EXPECT_EQ(run.outcome, Outcome::kTimedOut);
  EXPECT_EQ(run.output, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Subprocess, OutputPastItsLimitKillsTheWholeGroup) {
  constexpr std::size_t kLimit = 100'000;
  const CapturedRun exactly = run_captured({"sh", "-c", "head -c 100000 /dev/zero"}, 10s, kLimit);
  EXPECT_EQ(exactly.outcome, Outcome::kExited);
  EXPECT_EQ(exactly.output.size(), kLimit);

  const struct {
    const char* what;
    const char* script;
  } cases[] = {
      {"one byte more", "head -c 100001 /dev/zero"},
      {"endless", "exec yes"},
      // The grandchild keeps writing: only killing the group stops it.
      {"endless in a grandchild", "yes & sleep 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto started = std::chrono::steady_clock::now();
    const CapturedRun run = run_captured({"sh", "-c", c.script}, 30s, kLimit);
    EXPECT_EQ(run.outcome, Outcome::kOutputTooLong);
    EXPECT_EQ(run.output, "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
}

TEST(Subprocess, ChildGetsSigpipeBackWhenWeIgnoreIt) {
  const auto ignored_signals_of_child = [] {
    return shell("sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status").output;
  };
  const std::string with_default = ignored_signals_of_child();
  std::signal(SIGPIPE, SIG_IGN);
  const std::string with_ignored = ignored_signals_of_child();
  std::signal(SIGPIPE, SIG_DFL);
  EXPECT_EQ(with_ignored, with_default);
}

TEST(Subprocess, ChildGetsNoDescriptorOfOurs) {
  // Deliberately without close-on-exec, as a library might leave one.
  const UniqueFd leaky(::dup2(STDERR_FILENO, 57));
  ASSERT_EQ(leaky.get(), 57);
  const CapturedRun run = shell("test -e /proc/$$/fd/57 && echo leaked; echo checked");
  EXPECT_EQ(run.output, "checked\n");
}

TEST(Subprocess, ChildSeesOurEnvironment) {
  ::setenv("MARLUNE_PROBE_CHECK", "seen", 1);
  EXPECT_EQ(shell("printf %s \"$MARLUNE_PROBE_CHECK\"").output, "seen");
}

}  // namespace
}  // namespace marlune
