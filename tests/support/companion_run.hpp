// Runs one of the module's companion programs from outside, as marlunectl does: the real binary,
// under the emulator in the phone-like root in the phone build, with its standard output and
// standard error kept apart.
#pragma once

#include <string>
#include <vector>

namespace marlune::test {

struct CompanionRun {
  int exit_status = -1;
  std::string output;  // standard output
  std::string errors;  // standard error
};

CompanionRun run_companion(const std::string& binary, const std::vector<std::string>& arguments);

}  // namespace marlune::test
