// The phone that the fault tests break, and what they read back from it. Every test starts the
// real service on a phone whose working directory holds a distinctive key, a small catalogue and
// a store with one earlier tally; when the test ends, the fixture checks that the earlier tally
// survived in a sound store and that neither the key nor the verification code shows anywhere
// the service prints or writes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/http_test_server.hpp"
#include "support/service_run.hpp"
#include "support/sql_files.hpp"
#include "support/tallies.hpp"

namespace marlune::test {

inline constexpr const char* kWorkingDirectory = "/sdcard/marlune";
inline constexpr const char* kCatalogue = "/sdcard/marlune/music.db";
inline constexpr const char* kMagiskLog = "/cache/magisk.log";

// What a verification that gets no answer prints; with MSSERVER unset every report says it.
inline constexpr const char* kUnreachable = "Can't reach the server.";
// The named host of the builds that the catalogue tests run (MARLUNE_NAMED_HOST_BINARY), and the
// port its URL implies.
inline constexpr const char* kNamedHost = MARLUNE_TEST_CATALOGUE_HOST;
inline constexpr int kHttpsPort = 443;
// What a failed catalogue download prints before the service ends.
inline constexpr const char* kNoDownload = "Could not download the database.";

// Room for a dozen cycles of five seconds, under the sanitizers or an emulator too.
inline constexpr std::chrono::seconds kPlayLimit{150};

// Secrets that only the status server may see: the key (written with a CR LF end, sent with a
// LF) and the verification code the server answers with (64 characters).
inline constexpr const char* kSecretKey = "key-7Q9Z-only-for-the-status-server";
inline constexpr const char* kSecretCode =
    "code-K4X8-one-report-only-0123456789abcdefghijklmnopqrstuvwxyz-9";

// The catalogue's songs are "Song A", "Song B" and "Song C".
std::string description_of(const std::string& song);
std::string play_line(const std::string& song);
void play(const std::string& song);
void play_nothing();
// Right after the service printed the last line of a cycle: plays `song` from the middle of the
// next cycle's pause, so that its samples differ and the count starts again from 0.
void change_song_during_pause(const std::string& song);

// music.db with the three songs, at `path`.
void write_catalogue(const std::string& path);
// Puts `content` at `path` by a rename, so that the service sees the old file or the new one.
void replace_file(const std::string& path, const std::string& content);

std::string integrity_of(const std::string& store = kStore);

// A status server script that accepts the key and every report.
Script accepting_script();
// The bodies of the requests `server` received for `target`, in order.
std::vector<std::string> bodies_for(const TestHttpServer& server, const std::string& target);

// A port on 127.0.0.1 where nothing listens.
int unused_port();

// The service at `binary` copied to /tmp/service, so that its cacert.pem is the test's to
// choose: the file's content, or no cacert.pem at all for an empty `bundle`.
std::string service_copy(const std::string& binary = MARLUNE_BINARY);
void trust_only(const std::string& bundle);

// Lines equal to `line` among `lines`.
int count_of(const std::vector<std::string>& lines, const std::string& line);

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The working directory with the key and the store of one earlier tally, and the catalogue
  // unless `with_catalogue` is false. SetUp makes it with the catalogue.
  void prepare_working_directory(bool with_catalogue);

  // Starts the service at `binary` with the phone as it stands.
  RunningService& start_service(const std::string& binary = MARLUNE_BINARY);

  // Waits for the service to end by itself and gives its exit status; -1 when it was still
  // running at `limit` and had to be killed.
  int wait_for_exit(std::chrono::milliseconds limit);

  // Mounts a tmpfs of `size` (a mount option such as "64k") at `path`; false when the sandbox
  // gives no right to mount.
  bool mount_small_tmpfs(const std::string& path, const std::string& size);

  // Makes the tests' named catalogue host (kNamedHost) name 127.0.0.1 for the services started
  // from now on: in the phone root's own /etc/hosts, or in a hosts file mounted over the
  // sandbox's; false when the sandbox does not allow it.
  bool name_loopback_as_named_host();

  // Names the named host so and serves `body` there over TLS as the catalogue, at `port` (0: one
  // the system picks), to a service copy that trusts the test CA; false when the sandbox does not
  // allow it.
  bool publish_catalogue(const std::string& body, int port = kHttpsPort);

  std::unique_ptr<RunningService> service_;
  std::unique_ptr<TestHttpServer> publisher_;
  // Cleared by a test that takes the store away on purpose.
  bool earlier_tally_kept_ = true;

 private:
  std::vector<std::string> mounts_;
};

}  // namespace marlune::test
