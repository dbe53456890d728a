// Inputs that other apps or a broken phone can put in the service's way, under the real service:
// an endless media-session dump and one of 500 MB, a key.txt that is a named pipe or a link to
// /dev/zero, and a Magisk log that is a named pipe. None of them holds the loop or its memory,
// and a dump that finds no memory for itself does not end the service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "probe/now_playing.hpp"
#include "support/eventually.hpp"
#include "support/fault_world.hpp"
#include "support/hostile_world.hpp"

namespace marlune::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Generous figures for a loop that is never held: a cycle lasts its 5-second pause and three
// dumps, and a failed dump adds a second.
constexpr auto kCycleAtMost = 15s;
// The service's own memory with an ordinary dump is some megabytes.
constexpr std::size_t kOrdinaryPeak = 16 * kMebibyte;
// With a dump at its limit the service holds that one dump at most once.
constexpr std::size_t kDumpPeak = kDumpSizeLimit + 32 * kMebibyte;

// A dump holding Song A's playing session and then padding lines: without end, or `bytes` long.
std::string padded_dump(const std::string& padding_length) {
  const std::string padding = "yes '      extras: Bundle[{padding=never read}]'";
  return "cat " + dump_path_for_dumpsys() + "\n" +
         (padding_length.empty() ? "exec " + padding : padding + " | head -c " + padding_length);
}

class HostileInputs : public FaultTest {};

TEST_F(HostileInputs, EndlessAndHugeDumpsStopAtTheLimitAndRecognitionResumes) {
  const std::string failure = "dumpsys media_session failed: its output passed 64 MiB, killed";
  play("Song A");
  use_dumpsys(padded_dump(""));
  RunningService& service = start_service();
  LineWatch watch(service);
  ASSERT_TRUE(watch.wait_for(failure, 60s));
  EXPECT_LT(noted("endless dump failed after", watch.arrival_of(failure)), kCycleAtMost);

  use_dumpsys_printing_the_dump();
  ASSERT_TRUE(watch.wait_for(kUnreachable, kPlayLimit));
  use_dumpsys(padded_dump("500000000"));
  ASSERT_TRUE(watch.wait_for(failure, 60s, 2));
  EXPECT_LT(noted("500 MB dump failed after",
                  watch.arrival_of(failure, 2) - watch.arrival_of(kUnreachable)),
            kCycleAtMost);

  use_dumpsys_printing_the_dump();
  ASSERT_TRUE(watch.wait_for(kUnreachable, kPlayLimit, 2));
  expect_peak_memory_below(service.pid(), kDumpPeak);
  EXPECT_EQ(service.lines(), (Lines{failure, kUnreachable, failure, kUnreachable}));
  const std::string explained = "marlune: " + failure + "\n";
  const std::string errors = service.errors();
  std::size_t explanations = 0;
  for (std::size_t at = errors.find(explained); at != std::string::npos;
       at = errors.find(explained, at + 1)) {
    ++explanations;
  }
  EXPECT_EQ(explanations, 2U) << errors;
}

TEST_F(HostileInputs, DumpThatFindsNoMemoryGivesUpItsCyclesAndTheServiceGoesOn) {
  if (kUnderSanitizers || emulated()) {
    GTEST_SKIP() << "an address-space limit means nothing under the sanitizers or an emulator";
  }
  // Room for the service, not for a dump that outgrows its first mebibyte and asks for the
  // dump's whole limit.
  const std::string address_space = "--as=" + std::to_string(kDumpSizeLimit);
  play("Song A");
  use_dumpsys(padded_dump("2000000"));
  service_ = std::make_unique<RunningService>(
      std::vector<std::string>{address_space, MARLUNE_BINARY}, "/usr/bin/prlimit");
  const std::string given_up = "marlune: out of memory: this cycle is given up\n";
  ASSERT_TRUE(wait_until([&] { return service_->errors().find(given_up) != std::string::npos; },
                         30s, 100ms))
      << service_->errors();
  std::this_thread::sleep_for(3s);  // a few more cycles given up, a second apart
  use_dumpsys_printing_the_dump();
  ASSERT_TRUE(service_->wait_for_line(kUnreachable, kPlayLimit));
  EXPECT_EQ(service_->lines(), Lines{kUnreachable});
}

TEST_F(HostileInputs, KeyAndMagiskLogThatAreNotFilesFailAtOnceAndThePlayIsRecorded) {
  namespace fs = std::filesystem;
  const std::string key = std::string(kWorkingDirectory) + "/key.txt";
  fs::remove(key);
  ASSERT_EQ(::mkfifo(key.c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(kMagiskLog, 0644), 0);
  RunningService& service = start_service();
  LineWatch watch(service);
  play("Song A");
  ASSERT_TRUE(watch.wait_for("Key not exist", kPlayLimit));
  fs::remove(key);
  fs::create_symlink("/dev/zero", key);
  ASSERT_TRUE(watch.wait_for(play_line("Song A"), kPlayLimit));
  expect_peak_memory_below(service.pid(), kOrdinaryPeak);

  Lines expected(9, "Key not exist");  // one at each stable cycle from the third to the eleventh
  expected.push_back(play_line("Song A"));
  EXPECT_EQ(service.lines(), expected);
  EXPECT_LT(noted("longest time between two lines", watch.longest_gap()), kCycleAtMost);
  EXPECT_EQ(tallies(), (std::vector<Tally>{{"Earlier Song", 7}, {"Song A", 1}}));
  EXPECT_TRUE(fs::is_fifo(kMagiskLog));
  const std::string errors = service.errors();
  for (const std::string& reason :
       {"marlune: Could not read the key from " + key + ": not a regular file but a named pipe\n",
        "marlune: Could not read the key from " + key +
            ": not a regular file but a character device\n",
        std::string("marlune: Could not append to /cache/magisk.log: not a regular file but a "
                    "named pipe\n")}) {
    EXPECT_NE(errors.find(reason), std::string::npos) << reason << " is not in:\n" << errors;
  }
}

}  // namespace
}  // namespace marlune::test
