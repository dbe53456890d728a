// The real marlune binary at start-up, seen from outside: its output, exit status and files.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/eventually.hpp"
#include "support/fake_phone.hpp"
#include "support/sandbox_fs.hpp"
#include "support/service_run.hpp"
#include "support/sql_files.hpp"

namespace marlune {
namespace {

using namespace std::chrono_literals;
using marlune::test::exists;
using marlune::test::make_directories;
using marlune::test::read_file;
using marlune::test::reset_android_roots;
using marlune::test::run_marlune;
using marlune::test::run_sql;
using marlune::test::RunningService;
using marlune::test::schema_of;
using marlune::test::ServiceRun;
using marlune::test::write_file;

using Lines = std::vector<std::string>;

// Long enough for start-up to have finished; the loop then finds nothing playing.
constexpr auto kSettle = 1500ms;
// How long a start may take to make its store, under the emulator on a busy machine.
constexpr auto kStoreLimit = 30s;

bool wait_for_file(const std::string& path) {
  return marlune::test::wait_until([&] { return exists(path); }, kStoreLimit, 20ms);
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_android_roots();
    ::unsetenv("MSSERVER");
    marlune::test::install_fake_dumpsys();
  }
  void TearDown() override { reset_android_roots(); }
};

TEST_F(Startup, NoWorkingDirectoryAnywhereEndsWithStatusOne) {
  const ServiceRun run = run_marlune(10s);
  EXPECT_FALSE(run.still_running);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.lines, (Lines{"Path not found.", "Path not found and could not be created."}));
}

TEST_F(Startup, FirstStartMakesTheDirectoryThenWantsTheKey) {
  make_directories("/sdcard");
  const ServiceRun run = run_marlune(10s);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.lines, (Lines{"Path not found.", "Key not exist"}));
  EXPECT_TRUE(exists("/sdcard/marlune"));
  EXPECT_FALSE(exists("/sdcard/marlune/count.db"));
}

TEST_F(Startup, KeyPresentCreatesTheStoreSilently) {
  const struct {
    const char* name;
    bool as_directory;
    const char* content;
  } keys[] = {{"key file", false, "my key\n"},
              {"empty key file", false, ""},
              {"directory named key.txt", true, ""}};
  for (const auto& key : keys) {
    SCOPED_TRACE(key.name);
    reset_android_roots();
    make_directories("/sdcard/marlune");
    if (key.as_directory) {
      make_directories("/sdcard/marlune/key.txt");
    } else {
      write_file("/sdcard/marlune/key.txt", key.content);
    }
    RunningService service;
    EXPECT_TRUE(wait_for_file("/sdcard/marlune/count.db"));
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(service.lines(), Lines{});
    EXPECT_EQ(service.stop(), -1) << "it must still run";
    EXPECT_EQ(schema_of("/sdcard/marlune/count.db"),
              "CREATE TABLE count (musicname TEXT, count INTEGER);\n");
  }
}

TEST_F(Startup, ExistingStoreAndArgumentsChangeNothing) {
  make_directories("/data/media/0/marlune");
  write_file("/data/media/0/marlune/key.txt", "k");
  run_sql("/data/media/0/marlune/count.db", {"CREATE TABLE count (musicname TEXT, count INTEGER)",
                                             "INSERT INTO count VALUES ('Song', 41)"});
  const std::string before = read_file("/data/media/0/marlune/count.db");
  for (const Lines& arguments : {Lines{}, Lines{"--help"}, Lines{"-x", "/sdcard", "extra"}}) {
    const ServiceRun run = run_marlune(kSettle, arguments);
    EXPECT_TRUE(run.still_running);
    EXPECT_EQ(run.lines, Lines{});
    EXPECT_EQ(read_file("/data/media/0/marlune/count.db"), before);
  }
}

}  // namespace
}  // namespace marlune
