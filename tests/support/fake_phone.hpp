// A simulated phone for end-to-end tests: a fake `dumpsys` that prints the dump the test set
// last, in the layout of Android 13 and newer, and the phone's resolver daemon when a test gives
// one. In the phone build the service runs in the phone-like root, whose /system is this phone's
// directory; elsewhere the fake is first on PATH.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace marlune::test {

// The simulated phone's directory: the phone root's /system, holding bin/dumpsys.
inline constexpr const char* kPhoneDirectory = "/tmp/phone";
inline constexpr const char* kFakeDumpsys = "/tmp/phone/bin/dumpsys";

// True in the phone build, where the service runs in the phone-like root.
bool runs_in_phone_root();

// A fresh simulated phone: writes the fake `dumpsys`, sets a dump in which nothing plays, and
// gives no resolver daemon and no host of its own. Outside the phone root it puts the fake first
// on PATH.
void install_fake_dumpsys();

// Makes the fake `dumpsys` run the shell commands `body` instead, written as the shell that
// runs it finds them (the phone root has no /bin/sh); `dump_path_for_dumpsys()` names, for such
// commands, the file that set_dump writes.
void use_dumpsys(const std::string& body);
std::string dump_path_for_dumpsys();
// The fake `dumpsys` as it was first: it prints the dump.
void use_dumpsys_printing_the_dump();

// Replaces the dump as a whole; the next run of `dumpsys` prints it.
void set_dump(const std::string& dump);

// A media-session dump with one session: playing `description`, or paused with nothing loaded
// when none.
std::string media_session_dump(const std::optional<std::string>& description);

// What the phone root holds for names, for the services started after a change.
struct PhoneNetwork {
  std::string resolver_socket;     // bound at /dev/socket/dnsproxyd; none when empty
  std::vector<std::string> hosts;  // "ADDRESS NAME" lines of /etc/hosts after Android's own
};
const PhoneNetwork& phone_network();

// The resolver daemon's socket; empty for none.
void set_resolver_socket(const std::string& socket);
// Names `host` as `address` in the phone root's /etc/hosts.
void add_phone_host(const std::string& host, const std::string& address);

}  // namespace marlune::test
