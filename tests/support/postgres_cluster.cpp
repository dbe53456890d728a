#include "support/postgres_cluster.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "base/subprocess.hpp"
#include "support/eventually.hpp"

namespace marlune::test {

namespace {

constexpr const char* kScript = MARLUNE_TESTS_DIR "/support/postgres_cluster.sh";
constexpr int kNotInstalledStatus = 77;  // the script's exit status without PostgreSQL
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kStopLimit = std::chrono::seconds(30);

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Pipe make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

std::string make_temporary_directory() {
  std::string path = "/tmp/marlune-postgres-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) throw std::runtime_error("cannot make " + path);
  return path;
}

// Starts the script in the foreground mode with `input` and `output` as its standard input and
// output; it stays in this process's group, so that a signal to the group reaches it too.
ChildProcess start_script(const std::string& directory, const UniqueFd& input,
                          const UniqueFd& output) {
  return ChildProcess({kScript, "run", directory},
                      {.output = output.get(), .errors = -1, .input = input.get()});
}

// The first line the script prints (the cluster's URL once it serves); empty when the script
// closed its output first or `kStartLimit` passed.
std::string read_first_line(const UniqueFd& output) {
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  std::string line;
  while (line.empty() || line.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready = {output.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return {};
    std::array<char, 256> chunk{};
    const ssize_t got = ::read(output.get(), chunk.data(), chunk.size());
    if (got <= 0) return {};
    line.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return line;
}

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "PID (COMMAND) STATE PPID ...", where the command may hold spaces and parentheses.
    const std::size_t command_end = line.rfind(')');
    if (command_end == std::string::npos) continue;
    std::istringstream rest(line.substr(command_end + 1));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

}  // namespace

std::unique_ptr<PostgresCluster> PostgresCluster::start() {
  const std::string directory = make_temporary_directory();
  Pipe input = make_pipe();
  Pipe output = make_pipe();
  ChildProcess script = start_script(directory, input.read_end, output.write_end);
  input.read_end.reset();
  output.write_end.reset();
  std::unique_ptr<PostgresCluster> cluster(
      new PostgresCluster(directory, std::move(script), std::move(input.write_end)));
  if (!read_first_line(output.read_end).empty()) return cluster;
  const int status = cluster->stop();
  if (status == kNotInstalledStatus) return nullptr;
  throw std::runtime_error("the throw-away PostgreSQL cluster did not start (script status " +
                           std::to_string(status) + ")");
}

PostgresCluster::~PostgresCluster() { stop(); }

int PostgresCluster::stop() {
  keep_alive_.reset();
  wait_until([this] { return script_.ended(); }, kStopLimit, std::chrono::milliseconds(5));
  return script_.stop();
}

std::string PostgresCluster::create_database() {
  const std::string name = "test_" + std::to_string(++databases_made_);
  const CapturedRun run =
      run_captured({kScript, "createdb", directory_, name}, std::chrono::seconds(30));
  if (run.outcome != CapturedRun::Outcome::kExited || run.exit_status != 0 ||
      run.output.empty()) {
    throw std::runtime_error("cannot create the database " + name);
  }
  return run.output.substr(0, run.output.find('\n'));
}

pid_t PostgresCluster::server_pid() const {
  std::ifstream pid_file(directory_ + "/data/postmaster.pid");
  pid_t pid = -1;
  return pid_file >> pid ? pid : -1;
}

void PostgresCluster::signal_all(int signal) const {
  const pid_t server = server_pid();
  if (server <= 0) throw std::runtime_error("the PostgreSQL server is not running");
  // The server first: once it is stopped it starts no new process.
  ::kill(server, signal);
  for (const pid_t child : children_of(server)) ::kill(child, signal);
}

PostgresCluster* shared_postgres_cluster() {
  static const std::unique_ptr<PostgresCluster> cluster = PostgresCluster::start();
  return cluster.get();
}

}  // namespace marlune::test
