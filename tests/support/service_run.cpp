#include "support/service_run.hpp"

#include <fcntl.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "base/unique_fd.hpp"
#include "support/eventually.hpp"
#include "support/fake_phone.hpp"
#include "support/sandbox_fs.hpp"

namespace marlune::test {

namespace {

// The launcher's options for the simulated phone as it stands.
std::vector<std::string> phone_root_command(const std::string& binary) {
  std::vector<std::string> command = {MARLUNE_PHONE_ROOT};
  command.insert(command.end(), {"--system", kPhoneDirectory, "--busybox", MARLUNE_PHONE_BUSYBOX});
  command.insert(command.end(), {"--emulator", MARLUNE_EMULATOR, "--service", binary});
  const PhoneNetwork& network = phone_network();
  if (!network.resolver_socket.empty()) {
    command.insert(command.end(), {"--dnsproxyd", network.resolver_socket});
  }
  for (const std::string& host : network.hosts) command.insert(command.end(), {"--host", host});
  command.emplace_back("--");
  return command;
}

// In the phone root the service runs below the launcher's processes, in their process group:
// waits until the whole group has ended, so that a stopped service has ended as surely as a
// reaped one does natively.
void wait_until_group_gone(pid_t group) {
  wait_until([group] { return ::kill(-group, 0) != 0; }, std::chrono::seconds(10),
             std::chrono::milliseconds(1));
}

}  // namespace

std::vector<std::string> marlune_command(const std::vector<std::string>& arguments,
                                         const std::string& binary) {
  std::vector<std::string> command;
  if (runs_in_phone_root()) {
    command = phone_root_command(binary);
  } else {
    if (const std::string emulator = MARLUNE_EMULATOR; !emulator.empty()) {
      command.push_back(emulator);
    }
    command.push_back(binary);
  }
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

namespace {

int next_output_number() {
  static int number = 0;
  return ++number;
}

}  // namespace

RunningService::RunningService(const std::vector<std::string>& arguments, const std::string& binary)
    : RunningService(NativeCommand{marlune_command(arguments, binary)}, runs_in_phone_root()) {}

RunningService::RunningService(const NativeCommand& command) : RunningService(command, false) {}

RunningService::RunningService(const NativeCommand& command, bool own_group)
    : output_path_("/tmp/marlune-output-" + std::to_string(next_output_number()) + ".txt"),
      own_group_(own_group) {
  const UniqueFd output(
      ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const UniqueFd errors(
      ::open(errors_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!output.valid() || !errors.valid()) throw std::runtime_error("cannot create " + output_path_);
  // As on the phone, the service inherits no descriptor of the test beyond the standard three.
  // The emulator, when there is one, may be named without its directory.
  service_ = ChildProcess(command.argv, {output.get(), errors.get()}, own_group);
}

RunningService::~RunningService() { stop(); }

std::vector<std::string> RunningService::lines() const {
  std::string printed = read_file(output_path_);
  printed.erase(printed.find_last_of('\n') + 1);  // a line still being written is not yet one
  return split_lines(printed);
}

std::string RunningService::errors() const { return read_file(errors_path()); }

bool RunningService::wait_for_line(const std::string& line, std::chrono::milliseconds limit,
                                   int count) {
  bool printed_enough = false;
  wait_until(
      [&] {
        const bool ended = service_.ended();
        const std::vector<std::string> printed = lines();  // read after the check: its last output
        printed_enough = std::count(printed.begin(), printed.end(), line) >= count;
        return printed_enough || ended;
      },
      limit);
  return printed_enough;
}

int RunningService::stop(int signal) {
  const int exit_status = service_.stop(signal);
  if (own_group_) wait_until_group_gone(service_.pid());
  return exit_status;
}

}  // namespace marlune::test
