#include "support/service_run.hpp"

#include <sstream>

namespace marlune::test {

std::vector<std::string> marlune_command(const std::vector<std::string>& arguments) {
  std::vector<std::string> command;
  if (const std::string emulator = MARLUNE_EMULATOR; !emulator.empty()) command.push_back(emulator);
  command.emplace_back(MARLUNE_BINARY);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

ServiceRun run_marlune(std::chrono::milliseconds run_for,
                       const std::vector<std::string>& arguments) {
  const CapturedRun run = run_captured(marlune_command(arguments), run_for);
  ServiceRun result;
  result.still_running = run.outcome == CapturedRun::Outcome::kTimedOut;
  if (run.outcome == CapturedRun::Outcome::kExited) result.exit_status = run.exit_status;
  result.lines = split_lines(run.output);
  return result;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace marlune::test
