#include "support/fake_phone.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "support/media_session_dump.hpp"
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

bool runs_in_phone_root() { return !std::string_view(MARLUNE_PHONE_ROOT).empty(); }

void install_fake_dumpsys() {
  require_sandbox();
  const std::string bin = std::string(kPhoneDirectory) + "/bin";
  make_directories(bin);
  if (runs_in_phone_root()) {
    // A test's resolv.conf goes; the launcher writes /etc/hosts anew at every start.
    std::filesystem::remove_all(std::string(kPhoneDirectory) + "/etc");
  } else {
    const char* path = std::getenv("PATH");
    if (path == nullptr || std::string(path).rfind(bin, 0) != 0) {
      ::setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    }
  }
  use_dumpsys_printing_the_dump();
  set_dump(media_session_dump(std::nullopt));
  network() = {};
}

void use_dumpsys(const std::string& body) {
  const char* shell = runs_in_phone_root() ? "#!/system/bin/sh\n" : "#!/bin/sh\n";
  const std::string staged = std::string(kFakeDumpsys) + ".new";
  write_file(staged, shell + body + "\n");
  ::chmod(staged.c_str(), 0755);
  std::rename(staged.c_str(), kFakeDumpsys);
}

std::string dump_path_for_dumpsys() {
  return runs_in_phone_root() ? kDumpPathInPhoneRoot : kDumpPath;
}

void use_dumpsys_printing_the_dump() { use_dumpsys("exec cat " + dump_path_for_dumpsys()); }

void set_dump(const std::string& dump) {
  const std::string staged = std::string(kDumpPath) + ".new";
  write_file(staged, dump);
  std::rename(staged.c_str(), kDumpPath);
}

std::string media_session_dump(const std::optional<std::string>& description) {
  return make_media_session_dump(
      {{description ? Playback::kPlaying : Playback::kPaused, description}});
}

const PhoneNetwork& phone_network() { return network(); }

void set_resolver_socket(const std::string& socket) { network().resolver_socket = socket; }

void add_phone_host(const std::string& host, const std::string& address) {
  network().hosts.push_back(address + " " + host);
}

}  // namespace marlune::test
