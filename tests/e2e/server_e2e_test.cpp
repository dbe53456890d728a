// The whole system at once: the real service on the simulated phone against the real
// marlune-server over TLS, named by a host name only in MSSERVER and trusted through the test CA,
// from which the service of a build that takes its catalogue from the status server downloads
// music.db. In the phone build the service runs in the phone root, where that name comes from
// the phone's own hosts file, and the server is the host build's, run natively beside it. The
// owner imports the catalogue and adds a user through the server's command line; the phone
// starts with the user's key and no catalogue. It waits for the real pauses: one ordinary play,
// then three steady cycles of another song.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "net/wire.hpp"
#include "support/fault_world.hpp"
#include "support/sandbox_fs.hpp"
#include "support/server_run.hpp"

namespace marlune::test {
namespace {

namespace json = boost::json;
using Lines = std::vector<std::string>;

constexpr const char* kUser = "ada";
// The fixture's songs, in the form the owner imports.
constexpr const char* kCatalogueCsv =
    "title,artist,album,name,videoid\n"
    "Title A,The Artist,The Album,Song A,video-A\n"
    "Title B,The Artist,The Album,Song B,video-B\n"
    "Title C,The Artist,The Album,Song C,video-C\n";

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The answer of the server at `base_url` to a GET of `target`.
std::string fetch_body(const std::string& base_url, const std::string& target) {
  const Fetched fetched = fetch({base_url + target});
  EXPECT_EQ(fetched.status, 200) << "GET " << target << ": " << fetched.failure << fetched.body;
  return fetched.body;
}

json::object fetch_json(const std::string& base_url, const std::string& target) {
  boost::system::error_code error;
  json::value value = json::parse(fetch_body(base_url, target), error);
  if (error || !value.is_object()) {
    ADD_FAILURE() << "GET " << target << " is no JSON object";
    return {};
  }
  return value.as_object();
}

std::string text_of(const json::value& value) { return std::string(value.as_string()); }

// The user's play of Song A as the server stored it from the phone's report.
void expect_play_of_song_a(const json::value& play, std::int64_t started) {
  const json::object& fields = play.as_object();
  EXPECT_EQ(text_of(fields.at("user")), kUser);
  EXPECT_EQ(text_of(fields.at("music")), "Song A");
  EXPECT_EQ(text_of(fields.at("videoid")), "video-A");
  const std::int64_t phone_time = std::stoll(text_of(fields.at("phone_time")));
  EXPECT_GE(phone_time, started);
  EXPECT_LE(phone_time, unix_now());
}

const json::value* entry_of_user(const json::object& now) {
  for (const json::value& user : now.at("users").as_array()) {
    if (user.as_object().at("user") == kUser) return &user;
  }
  return nullptr;
}

class WholeSystem : public FaultTest {
 protected:
  // The owner's command, which must succeed; what it printed.
  std::string owner(const std::vector<std::string>& arguments) {
    const ServerCommandRun run = run_server_command(database_, arguments);
    EXPECT_EQ(run.exit_status, 0) << run.errors;
    owner_output_ += run.output + run.errors;
    return run.output;
  }

  // Once the server has stopped: the key shows in nothing either program printed, beyond the
  // one line of `user add`.
  void expect_key_in_no_output(const std::string& key) const {
    const std::string server_output = owner_output_ + server_->output();
    std::string service_output = service_->errors();
    for (const std::string& line : service_->lines()) service_output += line + "\n";
    EXPECT_EQ(server_output.find(key), std::string::npos) << "the server printed the key";
    EXPECT_EQ(service_output.find(key), std::string::npos) << "the service printed the key";
  }

  const std::string database_ = fresh_server_database();
  std::unique_ptr<TestMarluneServer> server_;
  std::string owner_output_;
};

TEST_F(WholeSystem, CatalogueDownloadedReportStoredPlayRecordedRevokedKeyRefused) {
  if (!name_loopback_as_named_host()) GTEST_SKIP() << "no named host in this sandbox";
  const std::int64_t started = unix_now();
  std::filesystem::remove(kCatalogue);
  write_file("/tmp/catalogue.csv", kCatalogueCsv);
  owner({"catalogue", "import", "/tmp/catalogue.csv"});
  const std::string key = add_server_user(database_, kUser);
  write_file(std::string(kWorkingDirectory) + "/key.txt", key + "\n");  // as `user add >` does
  server_ = std::make_unique<TestMarluneServer>(database_,
                                                TestMarluneServer::Transport::kTlsCatalogueHost);
  const std::string server_url =
      "https://" + std::string(kNamedHost) + ":" + std::to_string(server_->port());
  ::setenv("MSSERVER", server_url.c_str(), 1);
  const std::string service_binary = service_copy(MARLUNE_STATUS_SERVER_BINARY);
  trust_only(test_certificates().ca);
  RunningService& service = start_service(service_binary);
  play("Song A");

  ASSERT_TRUE(service.wait_for_line("Data sent", kPlayLimit));
  EXPECT_EQ(read_file(kCatalogue), fetch_body(server_url, wire::kCataloguePath));
  const json::object now = fetch_json(server_url, "/api/now");
  const json::value* user_now = entry_of_user(now);
  ASSERT_NE(user_now, nullptr) << json::serialize(now);
  EXPECT_EQ(user_now->as_object().at("playing"), true);
  expect_play_of_song_a(user_now->as_object().at("last"), started);

  ASSERT_TRUE(service.wait_for_line(play_line("Song A"), kPlayLimit));
  EXPECT_EQ(owner({"user", "revoke", kUser}), std::string("revoked ") + kUser + "\n");
  change_song_during_pause("Song B");
  ASSERT_TRUE(service.wait_for_line("Verification failed", kPlayLimit));

  EXPECT_EQ(service.lines(), (Lines{"Verification success", "Data sent", play_line("Song A"),
                                    "Verification failed"}));
  EXPECT_EQ(tallies(), (std::vector<Tally>{{"Earlier Song", 7}, {"Song A", 1}}));
  EXPECT_EQ(read_file(kMagiskLog), "Song A has been played.\n");
  // Song B's verification was refused, so the user's history holds the one report. A revoked
  // user is in no public answer: the history shows again once a new key makes them active.
  EXPECT_EQ(fetch({server_url + "/api/users/" + kUser}).status, 404);
  owner({"user", "rotate", kUser});
  const json::object user = fetch_json(server_url, std::string("/api/users/") + kUser);
  const json::array& history = user.at("history").as_array();
  ASSERT_EQ(history.size(), 1u) << json::serialize(user);
  expect_play_of_song_a(history.front(), started);
  expect_play_of_song_a(user.at("last"), started);
  EXPECT_EQ(server_->stop(), 0) << server_->output();
  expect_key_in_no_output(key);
}

}  // namespace
}  // namespace marlune::test
