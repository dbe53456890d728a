// The real marlune-server over stores that fail: a PostgreSQL that hangs (its processes
// stopped, as a stalled host looks) is answered 503 within --store-timeout and served again once
// it goes on; /readyz says why the instance is not ready (a store that cannot be written, no
// catalogue) while /healthz stays up; and a revoked user is gone from every public answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/postgres_cluster.hpp"
#include "support/sandbox_fs.hpp"
#include "support/server_run.hpp"

namespace marlune::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kRecovery = std::chrono::seconds(30);

// The cluster's processes stopped while this lives.
class StoppedCluster {
 public:
  explicit StoppedCluster(const PostgresCluster& cluster) : cluster_(cluster) {
    cluster_.signal_all(SIGSTOP);
  }
  ~StoppedCluster() { cluster_.signal_all(SIGCONT); }
  StoppedCluster(const StoppedCluster&) = delete;
  StoppedCluster& operator=(const StoppedCluster&) = delete;

 private:
  const PostgresCluster& cluster_;
};

class StoreFaults : public testing::Test {
 protected:
  void SetUp() override { require_sandbox(); }

  void TearDown() override {
    for (const std::string& path : mounts_) ::umount2(path.c_str(), MNT_DETACH);
  }

  // A tmpfs of `size` at `path`; false when the sandbox may not mount.
  bool mount_small_tmpfs(const std::string& path, const std::string& size) {
    if (!test::mount_small_tmpfs(path, size)) return false;
    mounts_.push_back(path);
    return true;
  }

  std::vector<std::string> mounts_;
};

// The fault it guards: with the database stopped, a request waited on its pooled connection for
// the whole outage, and every store thread after it.
TEST_F(StoreFaults, AHungPostgresIsAnswered503WithinTheStoreTimeoutAndServedAfter) {
  PostgresCluster* cluster = shared_postgres_cluster();
  if (cluster == nullptr) GTEST_SKIP() << "PostgreSQL is not installed";
  const std::string database = cluster->create_database();
  const std::string key = add_server_user(database, "ada");
  const TestMarluneServer server(database, TestMarluneServer::Transport::kPlain,
                                 {"--store-timeout", "2", "--store-threads", "4"});
  ASSERT_EQ(fetch({server.url("/api/now")}).status, 200);
  ASSERT_EQ(verify_key(server, key).status, 200);
  {
    // fetch's own limit (20 s) is the wait: the answers must come while the database is stopped.
    const StoppedCluster stopped(*cluster);
    const Fetched now = fetch({server.url("/api/now")});
    EXPECT_EQ(now.status, 503) << now.failure;
    const Fetched code = verify_key(server, key);
    EXPECT_EQ(code.status, 503) << code.failure;
    EXPECT_EQ(code.body, "0");
  }
  EXPECT_TRUE(wait_until(
      [&] {
        return fetch({server.url("/api/now")}).status == 200 &&
               verify_key(server, key).status == 200;
      },
      kRecovery));
}

TEST_F(StoreFaults, ReadyzSaysWhyUntilTheStoreTakesWritesAndACatalogueIsServed) {
  const std::string directory = "/tmp/store-faults-small";
  if (!mount_small_tmpfs(directory, "1m")) GTEST_SKIP() << "the sandbox cannot mount a tmpfs";
  const std::string database = "sqlite:" + directory + "/store.db";
  add_server_user(database, "ada");
  const TestMarluneServer server(database);
  const auto ready = [&server] { return fetch({server.url("/readyz")}); };

  const Fetched before = ready();
  EXPECT_EQ(before.status, 503);
  EXPECT_EQ(before.body, "not ready: no catalogue has been published");
  EXPECT_EQ(before.header("cache-control"), "no-store");
  const Fetched posted = fetch({server.url("/readyz"), "POST", "x"});
  EXPECT_EQ(posted.status, 405);
  EXPECT_EQ(posted.header("allow"), "GET, HEAD");

  write_file("/tmp/store-faults.csv", "title,artist,album,name,videoid\nClair,Debussy,,clair,v1\n");
  ASSERT_EQ(
      run_server_command(database, {"catalogue", "import", "/tmp/store-faults.csv"}).exit_status,
      0);
  EXPECT_TRUE(wait_until([&] { return ready().body == "ready"; }, kRecovery));
  EXPECT_EQ(ready().status, 200);

  // Fill the disk: the store's next write cannot commit, though its reads still answer.
  const std::string filler = directory + "/filler";
  {
    std::ofstream fill(filler, std::ios::binary);
    const std::string chunk(4096, 'x');
    while (fill.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && fill.flush()) {
    }
  }
  const Fetched full = ready();
  EXPECT_EQ(full.status, 503);
  EXPECT_THAT(full.body, HasSubstr("not ready: the store cannot be written: "));
  EXPECT_THAT(full.body, Not(HasSubstr("\n")));
  EXPECT_EQ(fetch({server.url("/healthz")}).status, 200);

  std::filesystem::remove(filler);
  EXPECT_TRUE(wait_until([&] { return ready().status == 200; }, kRecovery));
}

// Revoking hid the user's key, but their name, badge, plays and songs stayed public.
TEST_F(StoreFaults, ARevokedUserIsGoneFromEveryPublicAnswer) {
  const std::string database = fresh_server_database();
  const std::string ada = add_server_user(database, "ada");
  const std::string bob = add_server_user(database, "bob");
  const TestMarluneServer server(database);
  ASSERT_EQ(send_report(server, verify_key(server, ada).body, "ada-song"), 200);
  ASSERT_EQ(send_report(server, verify_key(server, bob).body, "bob-song"), 200);
  ASSERT_EQ(run_server_command(database, {"user", "revoke", "bob"}).exit_status, 0);

  const struct {
    std::string target;
    long status;
  } answers[] = {{"/api/users/bob", 404}, {"/badge/bob.svg", 404},
                 {"/api/history", 200},   {"/api/history?user=bob", 200},
                 {"/api/top", 200},       {"/api/top?user=bob", 200},
                 {"/api/now", 200}};
  for (const auto& [target, status] : answers) {
    const Fetched answer = fetch({server.url(target)});
    EXPECT_EQ(answer.status, status) << target;
    EXPECT_THAT(answer.body, Not(HasSubstr("bob"))) << target;
  }
  EXPECT_THAT(fetch({server.url("/api/history")}).body, HasSubstr("ada-song"));
  EXPECT_THAT(run_server_command(database, {"user", "list"}).output, HasSubstr("bob\trevoked"));
}

}  // namespace
}  // namespace marlune::test
