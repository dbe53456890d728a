#include "support/fake_phone.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "support/sandbox_fs.hpp"

namespace marlune::test {

namespace {

constexpr const char* kPhoneDirectory = "/tmp/phone";
constexpr const char* kDumpPath = "/tmp/phone/dump.txt";

}  // namespace

void install_fake_dumpsys() {
  require_sandbox();
  make_directories(std::string(kPhoneDirectory) + "/bin");
  const std::string script = std::string(kPhoneDirectory) + "/bin/dumpsys";
  write_file(script, std::string("#!/bin/sh\nexec cat ") + kDumpPath + "\n");
  ::chmod(script.c_str(), 0755);
  const char* path = std::getenv("PATH");
  const std::string bin = std::string(kPhoneDirectory) + "/bin";
  if (path == nullptr || std::string(path).rfind(bin, 0) != 0) {
    ::setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  set_dump(media_session_dump(std::nullopt));
}

void set_dump(const std::string& dump) {
  const std::string staged = std::string(kDumpPath) + ".new";
  write_file(staged, dump);
  std::rename(staged.c_str(), kDumpPath);
}

std::string media_session_dump(const std::optional<std::string>& description) {
  std::string dump =
      "MEDIA SESSION SERVICE (dumpsys media_session)\n"
      "  Sessions Stack - have 1 sessions:\n"
      "    Player com.example.player/Player (userId=0)\n"
      "      package=com.example.player\n"
      "      active=true\n";
  if (description) {
    dump +=
        "      state=PlaybackState {state=PLAYING(3), position=1000, buffered position=0, "
        "speed=1.0, updated=1, actions=3669, custom actions=[], active item id=1, error=null}\n";
    dump += "      metadata: size=7, description=" + *description + "\n";
  } else {
    dump +=
        "      state=PlaybackState {state=PAUSED(2), position=0, buffered position=0, "
        "speed=0.0, updated=1, actions=3669, custom actions=[], active item id=-1, "
        "error=null}\n";
    dump += "      metadata: null\n";
  }
  dump += "  Audio playback (lastly played comes first)\n";
  return dump;
}

}  // namespace marlune::test
