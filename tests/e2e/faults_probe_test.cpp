// The media-session dump failing under the real service: a dump of 50 MB, a dump that is not
// UTF-8, and no dumpsys at all. Each failure is one line, and recognition resumes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "support/fake_phone.hpp"
#include "support/fault_world.hpp"

namespace marlune::test {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

constexpr std::size_t kHugeDumpSize = 50u << 20;

class ProbeFaults : public FaultTest {};

TEST_F(ProbeFaults, DumpOfFiftyMegabytesIsReadWhole) {
  // Paused sessions without metadata, and the one playing session last.
  const std::string paused = media_session_dump(std::nullopt);
  std::string dump;
  dump.reserve(kHugeDumpSize + paused.size() * 2);
  while (dump.size() < kHugeDumpSize) dump += paused;
  dump += media_session_dump(description_of("Song A"));
  set_dump(dump);
  RunningService& service = start_service();
  ASSERT_TRUE(service.wait_for_line(kUnreachable, kPlayLimit, 2));
  EXPECT_EQ(service.lines(), Lines(2, kUnreachable));
}

TEST_F(ProbeFaults, DumpThatIsNotUtf8IsOneLineAndRecognitionResumes) {
  RunningService& service = start_service();
  play("Song A");
  ASSERT_TRUE(service.wait_for_line(kUnreachable, kPlayLimit));
  set_dump(media_session_dump(description_of("Song A")) + "  extras: caf\xE9 \xFF\xFE\n");
  const std::string failure = "dumpsys media_session failed: its output is not valid UTF-8";
  ASSERT_TRUE(service.wait_for_line(failure, kPlayLimit));
  std::this_thread::sleep_for(4s);  // a few more failed dumps, a second apart
  play("Song A");
  ASSERT_TRUE(service.wait_for_line(kUnreachable, kPlayLimit, 2));

  const Lines lines = service.lines();
  EXPECT_EQ(count_of(lines, failure), 1);
  EXPECT_EQ(count_of(lines, kUnreachable), static_cast<int>(lines.size()) - 1);
}

TEST_F(ProbeFaults, MissingDumpsysIsOneLineUntilItComesBack) {
  // The phone root sees the fake's directory live, so the rename shows there at once.
  const std::string dumpsys = kFakeDumpsys;
  ASSERT_EQ(std::rename(dumpsys.c_str(), "/tmp/phone/dumpsys.away"), 0);
  RunningService& service = start_service();
  const std::string failure = "dumpsys media_session failed: exited with status 127";
  ASSERT_TRUE(service.wait_for_line(failure, kPlayLimit));
  std::this_thread::sleep_for(5s);  // a few more failed dumps, a second apart
  ASSERT_EQ(std::rename("/tmp/phone/dumpsys.away", dumpsys.c_str()), 0);
  play("Song A");
  ASSERT_TRUE(service.wait_for_line(kUnreachable, kPlayLimit));

  EXPECT_EQ(service.lines(), (Lines{failure, kUnreachable}));
}

}  // namespace
}  // namespace marlune::test
