#include "support/fake_phone.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/sandbox_fs.hpp"

namespace marlune::test {

namespace {

constexpr const char* kDumpPath = "/tmp/phone/dump.txt";
// The dump as the fake reads it: in the phone root the phone's directory is /system.
constexpr const char* kDumpPathInPhoneRoot = "/system/dump.txt";

PhoneNetwork& network() {
  static PhoneNetwork phone;
  return phone;
}

}  // namespace

bool runs_in_phone_root() { return !std::string(MARLUNE_PHONE_ROOT).empty(); }

void install_fake_dumpsys() {
  require_sandbox();
  const std::string bin = std::string(kPhoneDirectory) + "/bin";
  make_directories(bin);
  if (runs_in_phone_root()) {
    // A test's resolv.conf goes; the launcher writes /etc/hosts anew at every start.
    std::filesystem::remove_all(std::string(kPhoneDirectory) + "/etc");
    write_file(kFakeDumpsys,
               std::string("#!/system/bin/sh\nexec cat ") + kDumpPathInPhoneRoot + "\n");
  } else {
    write_file(kFakeDumpsys, std::string("#!/bin/sh\nexec cat ") + kDumpPath + "\n");
    const char* path = std::getenv("PATH");
    if (path == nullptr || std::string(path).rfind(bin, 0) != 0) {
      ::setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
  }
  ::chmod(kFakeDumpsys, 0755);
  set_dump(media_session_dump(std::nullopt));
  network() = {};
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

const PhoneNetwork& phone_network() { return network(); }

void set_resolver_socket(const std::string& socket) { network().resolver_socket = socket; }

void add_phone_host(const std::string& host, const std::string& address) {
  network().hosts.push_back(address + " " + host);
}

}  // namespace marlune::test
