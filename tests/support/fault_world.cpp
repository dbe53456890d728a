#include "support/fault_world.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/unique_fd.hpp"
#include "net/wire.hpp"
#include "storage/sqlite.hpp"
#include "support/fake_phone.hpp"
#include "support/sandbox_fs.hpp"

namespace marlune::test {

namespace {

namespace fs = std::filesystem;

constexpr const char* kServiceCopy = "/tmp/service/marlune";
constexpr const char* kServiceBundle = "/tmp/service/cacert.pem";
constexpr const char* kHostsFile = "/etc/hosts";
const Tally kEarlierTally = {"Earlier Song", 7};

void write_earlier_store() {
  run_sql(kStore, {kCountTable, "INSERT INTO count VALUES ('Earlier Song', 7)"});
}

// Every regular file under the service's roots that the service, not the test, may have
// written; key.txt is the user's.
std::vector<fs::path> files_the_service_may_write() {
  std::vector<fs::path> files;
  for (const char* root : {"/sdcard", "/storage", "/data", "/mnt", "/cache"}) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
      if (it->is_regular_file() && it->path().filename() != "key.txt") files.push_back(it->path());
    }
  }
  return files;
}

void expect_no_secret(const std::string& where, const std::string& content) {
  for (const char* secret : {kSecretKey, kSecretCode}) {
    EXPECT_EQ(content.find(secret), std::string::npos) << where << " holds " << secret;
  }
}

bool resolves_to_loopback(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool loopback = address->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  ::freeaddrinfo(found);
  return loopback;
}

}  // namespace

std::string description_of(const std::string& song) {
  return "Title " + song.substr(song.size() - 1) + ", The Artist, The Album";
}

std::string play_line(const std::string& song) { return "Marlune: " + song + " has been played."; }

void play(const std::string& song) { set_dump(media_session_dump(description_of(song))); }

void play_nothing() { set_dump(media_session_dump(std::nullopt)); }

void change_song_during_pause(const std::string& song) {
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the pause is five
  play(song);
}

void write_catalogue(const std::string& path) {
  fs::remove(path);
  run_sql(path, catalogue_statements({"('Song A', 'video-A', 'f', 'p', 'The Artist', 'The Album', "
                                      "'Title A'), "
                                      "('Song B', 'video-B', 'f', 'p', 'The Artist', 'The Album', "
                                      "'Title B'), "
                                      "('Song C', 'video-C', 'f', 'p', 'The Artist', 'The Album', "
                                      "'Title C')"}));
}

void replace_file(const std::string& path, const std::string& content) {
  const std::string staged = path + ".staged";
  write_file(staged, content);
  fs::rename(staged, path);
}

std::string integrity_of(const std::string& store) {
  std::string verdict;
  OpenedDatabase opened = open_database(store, SQLITE_OPEN_READWRITE);
  if (!opened.connection) return opened.failure;
  const SqliteFailure failure =
      for_each_row(opened.connection.get(), "PRAGMA integrity_check",
                   [&verdict](sqlite3_stmt* row) { verdict += column_text(row, 0).value_or(""); });
  return failure ? *failure : verdict;
}

Script accepting_script() {
  return {
      {wire::kVerifyKeyPath, {{200, {{"Content-Type", "text/plain; charset=utf-8"}}, kSecretCode}}},
      {wire::kReportPath, {{200, {}, "ok"}}}};
}

std::vector<std::string> bodies_for(const TestHttpServer& server, const std::string& target) {
  std::vector<std::string> bodies;
  for (const RecordedRequest& request : server.requests()) {
    if (request.target == target) bodies.push_back(request.body);
  }
  return bodies;
}

int unused_port() {
  const UniqueFd probe(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  if (::bind(probe.get(), generic, length) != 0 ||
      ::getsockname(probe.get(), generic, &length) != 0) {
    ADD_FAILURE() << "cannot find a free port";
  }
  return ntohs(address.sin_port);
}

std::string service_copy(const std::string& binary) {
  make_directories(fs::path(kServiceCopy).parent_path().string());
  fs::copy_file(binary, kServiceCopy, fs::copy_options::overwrite_existing);
  fs::permissions(kServiceCopy, fs::perms::owner_all);
  return kServiceCopy;
}

void trust_only(const std::string& bundle) {
  if (bundle.empty()) {
    fs::remove(kServiceBundle);
  } else {
    replace_file(kServiceBundle, read_file(bundle));
  }
}

int count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

void FaultTest::SetUp() {
  reset_android_roots();
  ::unsetenv("MSSERVER");
  install_fake_dumpsys();
  make_directories("/cache");
  prepare_working_directory(true);
}

void FaultTest::prepare_working_directory(bool with_catalogue) {
  make_directories(kWorkingDirectory);
  write_file(std::string(kWorkingDirectory) + "/key.txt", std::string(kSecretKey) + "\r\n");
  if (with_catalogue) write_catalogue(kCatalogue);
  write_earlier_store();
}

void FaultTest::TearDown() {
  if (service_) {
    service_->stop();
    std::string output;
    for (const std::string& line : service_->lines()) output += line + "\n";
    expect_no_secret("standard output", output);
    expect_no_secret("standard error", service_->errors());
  }
  for (const fs::path& file : files_the_service_may_write()) {
    expect_no_secret(file.string(), read_file(file.string()));
  }
  if (earlier_tally_kept_) {
    EXPECT_EQ(integrity_of(), "ok");
    const std::vector<Tally> rows = tallies();
    EXPECT_NE(std::find(rows.begin(), rows.end(), kEarlierTally), rows.end())
        << "the earlier tally is gone: " << ::testing::PrintToString(rows);
  }
  service_.reset();
  publisher_.reset();
  for (auto mount = mounts_.rbegin(); mount != mounts_.rend(); ++mount) {
    ::umount2(mount->c_str(), MNT_DETACH);
  }
  reset_android_roots();
}

RunningService& FaultTest::start_service(const std::string& binary) {
  service_ = std::make_unique<RunningService>(std::vector<std::string>{}, binary);
  return *service_;
}

int FaultTest::wait_for_exit(std::chrono::milliseconds limit) {
  service_->wait_for_line("\n", limit);  // no line holds a line feed: returns once it ended
  return service_->stop();
}

bool FaultTest::mount_small_tmpfs(const std::string& path, const std::string& size) {
  if (!test::mount_small_tmpfs(path, size)) return false;
  mounts_.push_back(path);
  return true;
}

bool FaultTest::name_loopback_as_named_host() {
  if (runs_in_phone_root()) {
    add_phone_host(kNamedHost, "127.0.0.1");
    return true;
  }
  const std::string hosts = "/tmp/faults-hosts";
  write_file(hosts, std::string("127.0.0.1 ") + kNamedHost + "\n");
  if (::mount(hosts.c_str(), kHostsFile, nullptr, MS_BIND, nullptr) != 0) return false;
  mounts_.emplace_back(kHostsFile);
  return resolves_to_loopback(kNamedHost);
}

bool FaultTest::publish_catalogue(const std::string& body, int port) {
  if (!name_loopback_as_named_host()) return false;
  publisher_ = std::make_unique<TestHttpServer>(TestHttpServer::Transport::kTlsCatalogueHost, port);
  publisher_->set_script({{wire::kCataloguePath, {{200, {}, body}}}});
  make_directories(fs::path(kServiceBundle).parent_path().string());
  trust_only(test_certificates().ca);
  return true;
}

}  // namespace marlune::test
