#include "support/companion_run.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/subprocess.hpp"
#include "support/sandbox_fs.hpp"
#include "support/service_run.hpp"

namespace marlune::test {

namespace {

constexpr const char* kErrorsPath = "/tmp/companion-errors.txt";

}  // namespace

CompanionRun run_companion(const std::string& binary, const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"sh", "-c", "exec \"$@\" 2>" + std::string(kErrorsPath),
                                      "sh"};
  for (std::string& part : marlune_command(arguments, binary)) command.push_back(std::move(part));
  const CapturedRun run = run_captured(command, std::chrono::seconds(60));
  EXPECT_EQ(run.outcome, CapturedRun::Outcome::kExited) << run.failure;
  return {run.exit_status, run.output, read_file(kErrorsPath)};
}

}  // namespace marlune::test
