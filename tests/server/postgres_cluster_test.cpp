// The throw-away PostgreSQL cluster of the server's tests: it serves fresh databases at its
// URLs, and no way its owner ends leaves a server running.
#include "support/postgres_cluster.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "base/subprocess.hpp"
#include "support/eventually.hpp"
#include "support/sandbox_fs.hpp"

namespace marlune::test {
namespace {

std::string query(const std::string& url, const std::string& sql) {
  const CapturedRun run = run_captured({"psql", "--no-psqlrc", "--quiet", "-Atc", sql, url},
                                       std::chrono::seconds(30));
  return run.outcome == CapturedRun::Outcome::kExited && run.exit_status == 0 ? run.output
                                                                               : "(failed)";
}

// A zombie has ended too: its parent, gone, can no longer reap it.
bool is_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, name, state;
  return stat >> pid_field >> name >> state && state != "Z";
}

bool ends_within(pid_t pid, std::chrono::seconds limit) {
  return wait_until([pid] { return !is_running(pid); }, limit, std::chrono::milliseconds(20));
}

TEST(PostgresCluster, EachDatabaseIsFreshAndReachableAtItsUrl) {
  require_sandbox();
  PostgresCluster* cluster = shared_postgres_cluster();
  if (cluster == nullptr) GTEST_SKIP() << "PostgreSQL is not installed";
  const std::string first = cluster->create_database();
  const std::string second = cluster->create_database();
  ASSERT_NE(first, second);
  ASSERT_EQ(query(first, "CREATE TABLE t (x int); INSERT INTO t VALUES (7); SELECT x FROM t"),
            "7\n");
  EXPECT_EQ(query(second, "SELECT count(*) FROM pg_tables WHERE tablename = 't'"), "0\n");
  EXPECT_EQ(query(first, "SELECT inet_server_addr()"), "127.0.0.1\n") << "served over TCP";
}

struct OwnerEnd {
  const char* how;
  bool kill_the_script;  // else the test process that started the cluster is killed
};

class PostgresClusterEnd : public testing::TestWithParam<OwnerEnd> {};

// A killed test process cannot run destructors: the script notices its standard input close,
// and a killed script takes the server with it.
TEST_P(PostgresClusterEnd, LeavesNoServerRunning) {
  require_sandbox();
  if (shared_postgres_cluster() == nullptr) GTEST_SKIP() << "PostgreSQL is not installed";
  std::array<int, 2> report{};
  ASSERT_EQ(::pipe(report.data()), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::close(report[0]);
    const std::unique_ptr<PostgresCluster> cluster = PostgresCluster::start();
    const std::string started = std::to_string(cluster->server_pid()) + " " +
                                std::to_string(cluster->script_pid()) + " " +
                                cluster->directory() + "\n";
    if (::write(report[1], started.data(), started.size()) < 0) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  std::array<char, 512> started{};
  const ssize_t got = ::read(report[0], started.data(), started.size() - 1);
  ::close(report[0]);
  pid_t server = -1;
  pid_t script = -1;
  std::string directory;
  std::istringstream(std::string(started.data(), got > 0 ? got : 0)) >> server >> script >>
      directory;
  ::kill(GetParam().kill_the_script ? script : owner, SIGKILL);
  if (GetParam().kill_the_script) ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  ASSERT_GT(server, 0) << "the cluster did not start";
  EXPECT_TRUE(ends_within(server, std::chrono::seconds(20))) << GetParam().how;
  EXPECT_TRUE(ends_within(script, std::chrono::seconds(20))) << GetParam().how;
  if (!GetParam().kill_the_script) {
    EXPECT_FALSE(exists(directory)) << "the cluster was removed";
  }
}

INSTANTIATE_TEST_SUITE_P(Owner, PostgresClusterEnd,
                         testing::Values(OwnerEnd{"the test process is killed", false},
                                         OwnerEnd{"the script is killed", true}));

}  // namespace
}  // namespace marlune::test
