// The real marlune-server under hostile clients: one address flooding it with connections while
// phones exchange keys and reports, a full server cutting the address that holds the most, a
// request smuggled behind a Transfer-Encoding, TLS 1.2 suites without forward secrecy or AEAD,
// and a held store that must not hold the answers made from memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <iostream>
#include <thread>
#include <unordered_map>

#include "net/wire.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/sandbox_fs.hpp"
#include "support/server_run.hpp"

namespace marlune::test {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Transport = TestMarluneServer::Transport;

// The flood's own address; the server and the phones are on 127.0.0.1.
constexpr const char* kFloodAddress = "127.0.0.2";

sockaddr_in loopback(const char* address, int port) {
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  socket_address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &socket_address.sin_addr);
  return socket_address;
}

// A TCP socket bound to `source` (its port chosen at connect), connecting to 127.0.0.1:PORT;
// `nonblocking` returns it still connecting.
UniqueFd socket_from(const char* source, int port, bool nonblocking) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0));
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  const sockaddr_in from = loopback(source, 0);
  const sockaddr_in to = loopback("127.0.0.1", port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
       errno != EINPROGRESS)) {
    return UniqueFd();
  }
  return fd;
}

// True when `fd` has bytes to read or its peer has closed it, now.
bool readable(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  return ::poll(&waiting, 1, 0) > 0;
}

// Everything the peer sends on `fd` until it closes (or 5 s pass without a byte).
std::string read_until_closed(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 5000) <= 0) return bytes;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

void send_all(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

// One client address holding `target` connections open, each one the server closes opened
// again at once, and never more than `kConnecting` handshakes at a time (so that the listen
// queue is not what refuses the others). Runs on a thread of its own until destroyed.
class ConnectionFlood {
 public:
  ConnectionFlood(int port, std::size_t target)
      : port_(port), target_(target), thread_([this] { run(); }) {}
  ~ConnectionFlood() {
    stop_ = true;
    thread_.join();
  }
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  std::size_t opened() const { return opened_; }

 private:
  static constexpr std::size_t kConnecting = 512;

  void run() {
    const UniqueFd events(::epoll_create1(EPOLL_CLOEXEC));
    std::unordered_map<int, UniqueFd> open;
    std::size_t connecting = 0;
    std::unordered_map<int, bool> is_connecting;
    while (!stop_) {
      while (open.size() < target_ && connecting < kConnecting) {
        UniqueFd fd = socket_from(kFloodAddress, port_, true);
        if (!fd.valid()) break;  // out of ports for a moment
        epoll_event event{EPOLLOUT | EPOLLIN | EPOLLRDHUP, {}};
        event.data.fd = fd.get();
        ::epoll_ctl(events.get(), EPOLL_CTL_ADD, fd.get(), &event);
        is_connecting[fd.get()] = true;
        ++connecting;
        ++opened_;
        open.emplace(fd.get(), std::move(fd));
      }
      epoll_event ready[256];
      const int count = ::epoll_wait(events.get(), ready, 256, 10);
      for (int i = 0; i < count; ++i) {
        const int fd = ready[i].data.fd;
        if (is_connecting[fd]) {
          is_connecting[fd] = false;
          --connecting;
        }
        if ((ready[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
          is_connecting.erase(fd);
          open.erase(fd);  // closed by the server: opened again on the next round
        } else {
          epoll_event event{EPOLLIN | EPOLLRDHUP, {}};
          event.data.fd = fd;
          ::epoll_ctl(events.get(), EPOLL_CTL_MOD, fd, &event);
        }
      }
    }
  }

  int port_;
  std::size_t target_;
  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> opened_ = 0;
  std::thread thread_;
};

// The open-file limit lifted to its hard limit; false when that is below `needed`.
bool open_files_allow(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= needed;
}

// The exit status of `argv`, its input and output /dev/null; -1 when it runs past 30 s.
int exit_status_of(const std::vector<std::string>& argv) {
  const UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  ChildProcess child(argv, {null.get(), null.get(), null.get()});
  if (!wait_until([&] { return child.ended(); }, std::chrono::seconds(30))) return -1;
  return child.stop();
}

// A server's store with a user "ada", as its owner sets it up.
class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    require_sandbox();
    key_ = add_server_user(database_, "ada");
  }

  // A phone's exchange: a code for the key, then a report with it; true when both are taken.
  bool phone_exchange(const TestMarluneServer& server) const {
    return report_with_key(server, key_) == 200;
  }

  std::string database_ = fresh_server_database();
  std::string key_;
};

TEST_F(HostileClients, AFloodOfConnectionsFromOneAddressLeavesEveryPhoneServed) {
  // Past the default bound of 16,384 connections in all, which the flood would fill alone.
  constexpr std::size_t kFlood = 16'500;
  if (!open_files_allow(kFlood + 512)) GTEST_SKIP() << "the hard limit of open files is too low";
  const TestMarluneServer server(database_, Transport::kPlain, {"--key-rate", "0"});
  const ConnectionFlood flood(server.port(), kFlood);
  ASSERT_TRUE(wait_until([&] { return flood.opened() >= kFlood; }, std::chrono::seconds(30)));

  constexpr int kPhones = 20;
  int served = 0;
  for (int i = 0; i < kPhones; ++i) served += phone_exchange(server) ? 1 : 0;
  const std::size_t opened = flood.opened();
  std::cout << "phones served while the flood went on: " << served << " / " << kPhones
            << "; flood connections opened: " << opened << "\n";
  EXPECT_EQ(served, kPhones);
  EXPECT_GT(opened, kFlood);  // it went on while the phones were served
  const std::string metrics = fetch({server.url("/metrics")}).body;
  EXPECT_THAT(metrics, ContainsRegex("marlune_connections_refused_total\\{reason=\"address_"
                                     "(full|rate)\"\\} [1-9]"));
}

TEST_F(HostileClients, AFullServerCutsTheAddressHoldingTheMostRatherThanANewcomer) {
  const TestMarluneServer server(database_, Transport::kPlain,
                                 {"--max-connections", "4", "--max-connections-per-address", "0"});
  std::vector<UniqueFd> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(socket_from(kFloodAddress, server.port(), false));
    ASSERT_TRUE(held.back().valid());
  }
  // The heaviest address's own newcomer is refused; another address's is served.
  const UniqueFd extra = socket_from(kFloodAddress, server.port(), false);
  ASSERT_TRUE(extra.valid());
  EXPECT_TRUE(closed_within(extra.get(), std::chrono::seconds(5)));
  EXPECT_EQ(fetch({server.url("/healthz")}).status, 200);
  EXPECT_TRUE(closed_within(held.front().get(), std::chrono::seconds(5)));  // the oldest
  EXPECT_FALSE(readable(held.back().get()));
  const std::string metrics = fetch({server.url("/metrics")}).body;
  EXPECT_THAT(metrics, HasSubstr("marlune_connections_refused_total{reason=\"server_full\"} 1\n"));
  EXPECT_THAT(metrics, ContainsRegex("marlune_connections_cut_total [12]\n"));
}

TEST_F(HostileClients, ATransferEncodingNotEndingInChunkedIsRefusedAndNothingAfterItIsRead) {
  const TestMarluneServer server(database_);
  const std::string smuggled = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  const struct {
    std::string encoding_lines;
    std::string body;  // the smuggled request follows it
    bool refused;
  } cases[] = {
      {"Transfer-Encoding: gzip\r\n", "", true},
      {"Transfer-Encoding: chunked, gzip\r\n", "", true},
      {"Transfer-Encoding: identity\r\n", "", true},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", "", true},
      {"Transfer-Encoding: chunked\r\n", "0\r\n\r\n", false},  // framed: its empty body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding_lines);
    const UniqueFd fd = connect_to_loopback(server.port());
    ASSERT_TRUE(fd.valid());
    send_all(fd.get(), "POST " + std::string(wire::kReportPath) + " HTTP/1.1\r\nHost: x\r\n" +
                           c.encoding_lines + "\r\n" + c.body + smuggled);
    ::shutdown(fd.get(), SHUT_WR);
    const std::string answers = read_until_closed(fd.get());
    EXPECT_EQ(answers.find("\r\n\r\nok") != std::string::npos, !c.refused) << answers;
    if (c.refused) {
      EXPECT_THAT(answers, StartsWith("HTTP/1.1 400"));
      EXPECT_THAT(answers, HasSubstr("Connection: close\r\n"));
    }
  }
}

TEST_F(HostileClients, Tls12TakesOnlyEcdheWithAeadCiphersAndTls13Works) {
  const std::string key = "/tmp/rsa-key.pem";
  const std::string certificate = "/tmp/rsa-certificate.pem";
  ASSERT_EQ(exit_status_of({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            key, "-out", certificate, "-subj", "/CN=127.0.0.1", "-days", "1"}),
            0);
  const TestMarluneServer server(database_, Transport::kPlain,
                                 {"--tls-cert", certificate, "--tls-key", key});
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  const struct {
    std::vector<std::string> offer;
    bool works;
  } cases[] = {
      {{"-tls1_2", "-cipher", "AES128-GCM-SHA256"}, false},     // static RSA
      {{"-tls1_2", "-cipher", "AES128-SHA"}, false},            // static RSA, CBC
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA"}, false},  // CBC
      {{"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true},
      {{"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, true},
      {{"-tls1_3"}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", address};
    argv.insert(argv.end(), c.offer.begin(), c.offer.end());
    EXPECT_EQ(exit_status_of(argv) == 0, c.works) << c.offer.back();
  }
}

TEST_F(HostileClients, AnswersWithoutTheStoreAreNotHeldBehindItsWork) {
  const std::string path = database_.substr(std::string_view("sqlite:").size());
  const TestMarluneServer server(database_, Transport::kPlain,
                                 {"--store-threads", "1", "--key-rate", "0"});
  // Another process holds the store's write lock: each code the server issues waits on it.
  const std::string locked = "/tmp/store-locked";
  ChildProcess holder({kPython, "-c",
                       "import sqlite3, sys, time\n"
                       "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                       "db.execute('BEGIN EXCLUSIVE')\n"
                       "open(sys.argv[2], 'w').close()\n"
                       "time.sleep(600)\n",
                       path, locked});
  ASSERT_TRUE(wait_until([&] { return exists(locked); }, std::chrono::seconds(10)));
  std::vector<UniqueFd> waiting;
  const std::string body = key_body(key_);
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(connect_to_loopback(server.port()));
    ASSERT_TRUE(waiting.back().valid());
    send_all(waiting.back().get(),
             "POST " + std::string(wire::kVerifyKeyPath) +
                 " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  for (const char* target : {"/", "/metrics", "/healthz", wire::kCataloguePath, "/nothing"}) {
    const Fetched answer = fetch({server.url(target)});
    EXPECT_TRUE(answer.status == 200 || answer.status == 404) << target << ": " << answer.failure;
  }
  EXPECT_FALSE(readable(waiting.back().get())) << "the store's work was done first";
  holder.stop();
  for (const UniqueFd& fd : waiting) EXPECT_THAT(read_until_closed(fd.get()), StartsWith("HTTP"));
}

}  // namespace
}  // namespace marlune::test
