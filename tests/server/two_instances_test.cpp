// Two real marlune-server processes on one PostgreSQL database, as behind a load balancer: a
// code issued by either is good on the other, once, and of reports racing with one code across
// both exactly one is accepted.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "server/secrets.hpp"
#include "support/postgres_cluster.hpp"
#include "support/sandbox_fs.hpp"
#include "support/server_run.hpp"

namespace marlune::test {
namespace {

class TwoInstances : public testing::Test {
 protected:
  void SetUp() override {
    require_sandbox();
    PostgresCluster* cluster = shared_postgres_cluster();
    if (cluster == nullptr) GTEST_SKIP() << "PostgreSQL is not installed";
    database_ = cluster->create_database();
    key_ = add_server_user(database_, "ada");
    for (auto& instance : instances_) instance = std::make_unique<TestMarluneServer>(database_);
  }

  TestMarluneServer& instance(std::size_t index) { return *instances_[index % 2]; }

  std::string code_from(const TestMarluneServer& server) {
    const Fetched answer = verify_key(server, key_);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_TRUE(server::looks_like_code(answer.body)) << answer.body;
    return answer.body;
  }

  // The songs of the history as `server` shows it, newest first.
  static std::vector<std::string> history(const TestMarluneServer& server) {
    const Fetched answer = fetch({server.url("/api/history")});
    EXPECT_EQ(answer.status, 200) << answer.body;
    const boost::json::value parsed = boost::json::parse(answer.body);
    std::vector<std::string> songs;
    for (const boost::json::value& play : parsed.at("plays").as_array()) {
      songs.emplace_back(play.at("music").as_string());
    }
    return songs;
  }

  std::string database_;
  std::string key_;
  std::unique_ptr<TestMarluneServer> instances_[2];
};

TEST_F(TwoInstances, ACodeFromOneIsAcceptedByTheOtherOnce) {
  const std::string code = code_from(instance(0));
  EXPECT_EQ(send_report(instance(1), code, "clair"), 200);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(send_report(instance(i), code, "again"), 403) << "reused on instance " << i;
    EXPECT_EQ(history(instance(i)), std::vector<std::string>{"clair"}) << "instance " << i;
  }
}

TEST_F(TwoInstances, ReportsRacingWithOneCodeAcrossBothAcceptExactlyOne) {
  constexpr int kRounds = 3;
  constexpr int kReports = 8;  // half to each instance
  for (int round = 0; round < kRounds; ++round) {
    const std::string code = code_from(instance(static_cast<std::size_t>(round)));
    std::latch together(kReports);
    std::atomic<int> accepted = 0;
    std::atomic<int> refused = 0;
    std::vector<std::thread> reports;
    reports.reserve(kReports);
    for (int i = 0; i < kReports; ++i) {
      reports.emplace_back([&, i] {
        together.arrive_and_wait();
        const long status = send_report(instance(static_cast<std::size_t>(i)), code, "song");
        if (status == 200) ++accepted;
        if (status == 403) ++refused;
      });
    }
    for (std::thread& thread : reports) thread.join();
    EXPECT_EQ(accepted.load(), 1) << "round " << round;
    EXPECT_EQ(refused.load(), kReports - 1) << "round " << round;
  }
  EXPECT_EQ(history(instance(0)).size(), static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace marlune::test
