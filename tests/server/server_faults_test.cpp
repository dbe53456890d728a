// The real marlune-server under file-system faults: its catalogue directory turned read-only
// while an import waits to be published (the server stays up, logs the reason once, serves the
// last catalogue it built, and publishes the new one once it can write again), and an import of
// a file that cannot be read, which says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "net/wire.hpp"
#include "support/eventually.hpp"
#include "support/sandbox_fs.hpp"
#include "support/server_run.hpp"

namespace marlune::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kDirectory = "/tmp/catalogue-dir";

// Occurrences of `text` in `output`.
std::size_t count_of(const std::string& output, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
    ++count;
  return count;
}

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ServerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    require_sandbox();
    if (!mount_small_tmpfs(kDirectory, "1m")) {
      GTEST_SKIP() << "the sandbox may not mount a tmpfs";
    }
  }
  void TearDown() override { ::umount2(kDirectory, MNT_DETACH); }

  static bool remount(unsigned long flags) {
    return ::mount(nullptr, kDirectory, nullptr, MS_REMOUNT | flags, nullptr) == 0;
  }

  void import(const std::string& songs) {
    write_file("/tmp/catalogue.csv", "title,artist,album,name,videoid\n" + songs);
    ASSERT_EQ(
        run_server_command(database_, {"catalogue", "import", "/tmp/catalogue.csv"}).exit_status,
        0);
  }

  std::string database_ = fresh_server_database();
};

TEST_F(ServerFaults, AReadOnlyCatalogueDirectoryKeepsTheLastCatalogueServed) {
  import("Clair de Lune,Debussy,,clair,v1\n");
  TestMarluneServer server(database_, TestMarluneServer::Transport::kPlain,
                           {"--catalogue-dir", kDirectory});
  const Fetched first = fetch({server.url(wire::kCataloguePath)});
  ASSERT_EQ(first.status, 200);

  ASSERT_TRUE(remount(MS_RDONLY));
  import("Gymnopedie No. 1,Satie,,gymno,v2\n");
  const std::string reason = "catalogue version 2 not published";
  EXPECT_TRUE(wait_until(
      [&] { return server.output().find(reason) != std::string::npos || server.ended(); },
      std::chrono::seconds(10)))
      << server.output();
  EXPECT_FALSE(server.ended()) << server.output();
  const Fetched during = fetch({server.url(wire::kCataloguePath)});
  EXPECT_EQ(during.status, 200);
  EXPECT_EQ(during.body, first.body);

  ASSERT_TRUE(remount(0));
  Fetched after;
  EXPECT_TRUE(wait_until(
      [&] {
        after = fetch({server.url(wire::kCataloguePath)});
        return after.status == 200 && after.body != first.body;
      },
      std::chrono::seconds(10)))
      << server.output();
  EXPECT_NE(after.header("etag"), first.header("etag"));
  EXPECT_EQ(server.stop(), 0);
  const std::string output = server.output();
  EXPECT_EQ(count_of(output, reason), 1U) << output;
  EXPECT_THAT(output, HasSubstr("Read-only file system"));
  EXPECT_THAT(output, HasSubstr("catalogue version 2 published"));
  EXPECT_THAT(names_in(kDirectory), ElementsAre("music.db"));  // no temporary file left
}

TEST(ServerCommands, AnImportOfAFileItCannotReadSaysWhy) {
  require_sandbox();
  const std::string database = fresh_server_database();
  for (const auto& [path, reason] :
       {std::pair{"/tmp", "Is a directory"},
        std::pair{"/tmp/no-such-file.csv", "No such file or directory"}}) {
    const ServerCommandRun run = run_server_command(database, {"catalogue", "import", path});
    EXPECT_EQ(run.exit_status, 1) << path;
    EXPECT_THAT(run.errors, HasSubstr(std::string("cannot read ") + path + ": " + reason));
  }
}

}  // namespace
}  // namespace marlune::test
