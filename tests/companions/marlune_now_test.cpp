// marlune-now driven from outside, as `marlunectl now` runs it: the fake dumpsys of the
// simulated phone and real catalogues in the sandbox's working directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/companion_run.hpp"
#include "support/fake_phone.hpp"
#include "support/fault_world.hpp"
#include "support/sandbox_fs.hpp"

namespace marlune::test {
namespace {

CompanionRun run_now(const std::vector<std::string>& arguments = {}) {
  return run_companion(MARLUNE_NOW_BINARY, arguments);
}

class MarluneNow : public FaultTest {};

TEST_F(MarluneNow, PrintsWhatPlaysAndWhatTheCatalogueSaysOfIt) {
  const std::string kNotInCatalogue = "Title Z, The Artist, The Album";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string output;
  };
  const Case cases[] = {
      {"a catalogue song plays", [] { play("Song B"); },
       "Playing: Title B, The Artist, The Album\nCatalogue: has it: Song B\n"},
      {"a song the catalogue lacks plays", [&] { set_dump(media_session_dump(kNotInCatalogue)); },
       "Playing: " + kNotInCatalogue + "\nCatalogue: no entry with this display name\n"},
      {"nothing plays", [] { play_nothing(); },
       "Playing: nothing\nCatalogue: no entry with this display name\n"},
      // The service sees the carriage return of a CR LF dump as part of the description.
      {"a dump with CR LF line ends",
       [] {
         std::string dump = media_session_dump(description_of("Song A"));
         for (std::size_t at = 0; (at = dump.find('\n', at)) != std::string::npos; at += 2) {
           dump.insert(at, "\r");
         }
         set_dump(dump);
       },
       "Playing: Title A, The Artist, The Album\\r\n"
       "Catalogue: no entry with this display name\n"},
      {"music.db is not a database",
       [] {
         play("Song A");
         write_file(kCatalogue, "<html>not found</html>");
       },
       "Playing: Title A, The Artist, The Album\n"
       "Catalogue: not loaded: file is not a database\n"},
      {"no music.db",
       [] {
         play("Song A");
         std::filesystem::remove(kCatalogue);
       },
       "Playing: Title A, The Artist, The Album\nCatalogue: missing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_catalogue(kCatalogue);
    c.prepare();
    const CompanionRun run = run_now();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.errors, "");
  }
  EXPECT_FALSE(exists(kCatalogue)) << "it must never download the catalogue";
}

TEST_F(MarluneNow, MakesNoWorkingDirectory) {
  earlier_tally_kept_ = false;
  reset_android_roots();
  make_directories("/sdcard");
  play("Song A");
  const CompanionRun run = run_now();
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, "Playing: Title A, The Artist, The Album\nCatalogue: missing\n");
  EXPECT_FALSE(exists(kWorkingDirectory));
}

TEST_F(MarluneNow, AFailedDumpSaysWhyAndEndsWithStatusOne) {
  use_dumpsys("exit 3");
  const CompanionRun run = run_now();
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.output, "dumpsys media_session failed: exited with status 3\n");
  EXPECT_EQ(run.errors, "marlune-now: dumpsys media_session failed: exited with status 3\n");
}

TEST_F(MarluneNow, HelpAndUnknownArguments) {
  for (const char* asking : {"--help", "-h"}) {
    const CompanionRun help = run_now({asking});
    EXPECT_EQ(help.exit_status, 0) << asking;
    EXPECT_EQ(help.output.rfind("usage: marlune-now\n", 0), 0U) << help.output;
    EXPECT_EQ(help.errors, "") << asking;
  }
  const CompanionRun unknown = run_now({"--json"});
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_EQ(unknown.output, "");
  EXPECT_EQ(unknown.errors, "marlune-now: usage: marlune-now\n");
}

}  // namespace
}  // namespace marlune::test
