// The load generator of the server benchmark (bench/server_load.py): simulated phones over
// HTTP/1.1 on loopback, each with its own key, asking for a code then reporting with it, over
// and over for a fixed time; or readers downloading one path. One io_context per thread, so
// the generator scales with its threads. Prints one JSON object of what it measured.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kCodeLength = 64;
constexpr std::uint64_t kLargestBody = 256ULL * 1024 * 1024;
constexpr std::size_t kReadRoom = std::size_t{64} * 1024;
constexpr std::chrono::seconds kRequestTimeout{10};
// After a failed connection a phone waits this long, so that a refusing server is not spun on.
constexpr std::chrono::milliseconds kRetryPause{100};
// Outstanding requests get this long after the measured window before everything stops.
constexpr std::chrono::seconds kGrace{2};

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  int phones = 100;
  int threads = 4;
  double seconds = 10;
  double ramp_seconds = 1;
  double warm_up_seconds = 2;
  bool new_connection_each_request = false;
  std::string keys_file;
  std::string download;  // a path to GET over and over instead of the phones' exchanges
};

// What one thread saw inside the measured window.
struct Tally {
  std::vector<std::uint32_t> verify_us, report_us, download_us;
  std::uint64_t pairs = 0, downloads = 0, bytes = 0;
  std::uint64_t verify_refused = 0, report_refused = 0, failed_connections = 0,
                failed_exchanges = 0;
  std::map<std::string, std::uint64_t> failures;  // by the error's message
};

struct Window {
  Clock::time_point start, end;
  bool holds(Clock::time_point at) const { return at >= start && at < end; }
};

struct Shared {
  Options options;
  tcp::endpoint endpoint;
  Window window;
  std::vector<std::string> keys;
};

enum class Kind { kVerify, kReport, kDownload };

std::uint32_t microseconds(Clock::duration elapsed) {
  return static_cast<std::uint32_t>(std::min<std::int64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count(), UINT32_MAX));
}

// Keys, codes and songs here are printable ASCII; a line feed is the one control character.
std::string json_string(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '\n') {
      quoted += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// One simulated phone (or reader): at most one request outstanding, on one connection that is
// kept alive, or made afresh for each request.
class Phone : public std::enable_shared_from_this<Phone> {
 public:
  Phone(asio::io_context& context, const Shared& shared, Tally& tally, std::string key, int number)
      : shared_(shared),
        tally_(tally),
        key_(std::move(key)),
        number_(number),
        stream_(context),
        timer_(context) {}

  void start_at(Clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const beast::error_code& error) {
      if (!error) self->next();
    });
  }

 private:
  void next() {
    if (Clock::now() >= shared_.window.end) {
      close();
      return;
    }
    if (!shared_.options.download.empty()) {
      send(Kind::kDownload, http::verb::get, shared_.options.download, "");
    } else if (code_.empty()) {
      send(Kind::kVerify, http::verb::post, "/verifykey",
           "{\"key\": " + json_string(key_ + "\n") + "}");
    } else {
      ++song_;
      const std::string body =
          "{\"music\": \"Song " + std::to_string(number_) + "-" + std::to_string(song_) +
          "\", \"time\": \"" + std::to_string(std::time(nullptr)) + "\", \"videoid\": \"video-" +
          std::to_string(song_ % 1000) + "\", \"verificationcode\": " + json_string(code_) +
          ", \"resetstatus\": \"false\"}";
      code_.clear();
      send(Kind::kReport, http::verb::post, "/musicstatus.html", body);
    }
  }

  void send(Kind kind, http::verb verb, const std::string& target, std::string body) {
    kind_ = kind;
    sent_ = Clock::now();
    request_ = {verb, target, 11};
    request_.set(http::field::host, shared_.options.host);
    if (verb == http::verb::post) request_.set(http::field::content_type, "application/json");
    request_.keep_alive(!shared_.options.new_connection_each_request);
    request_.body() = std::move(body);
    request_.prepare_payload();
    stream_.expires_after(kRequestTimeout);
    if (connected_) {
      write();
      return;
    }
    stream_.async_connect(shared_.endpoint,
                          [self = shared_from_this()](const beast::error_code& error) {
                            if (error) {
                              self->fail(true, error);
                              return;
                            }
                            self->connected_ = true;
                            self->write();
                          });
  }

  void write() {
    http::async_write(stream_, request_,
                      [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                        if (error) {
                          self->fail(false, error);
                          return;
                        }
                        self->read();
                      });
  }

  void read() {
    // Beast reads as much as the buffer has room for: without room, 512 bytes a read.
    buffer_.reserve(kReadRoom);
    parser_.emplace();
    parser_->body_limit(kLargestBody);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](const beast::error_code& error, std::size_t) {
                       if (error) {
                         self->fail(false, error);
                         return;
                       }
                       self->on_response();
                     });
  }

  void on_response() {
    const Clock::time_point now = Clock::now();
    const http::response<http::string_body>& response = parser_->get();
    const bool measured = shared_.window.holds(now);
    const bool ok = response.result() == http::status::ok;
    const std::uint32_t elapsed = microseconds(now - sent_);
    if (!response.keep_alive() || shared_.options.new_connection_each_request) close();
    switch (kind_) {
      case Kind::kVerify:
        if (ok && response.body().size() == kCodeLength) code_ = response.body();
        if (measured) {
          tally_.verify_us.push_back(elapsed);
          if (code_.empty()) ++tally_.verify_refused;
        }
        break;
      case Kind::kReport:
        if (measured) {
          tally_.report_us.push_back(elapsed);
          ++(ok ? tally_.pairs : tally_.report_refused);
        }
        break;
      case Kind::kDownload:
        if (measured) {
          tally_.download_us.push_back(elapsed);
          if (ok) {
            ++tally_.downloads;
            tally_.bytes += response.body().size();
          }
        }
        break;
    }
    next();
  }

  // A connection or exchange that failed: counted, the connection dropped, the next cycle
  // started afresh after a pause.
  void fail(bool connecting, const beast::error_code& error) {
    if (shared_.window.holds(Clock::now())) {
      ++(connecting ? tally_.failed_connections : tally_.failed_exchanges);
      ++tally_.failures[(connecting ? "connect: " : "exchange: ") + error.message()];
    }
    close();
    code_.clear();
    start_at(Clock::now() + kRetryPause);
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();  // the next connect opens it afresh
    buffer_.clear();
    connected_ = false;
  }

  const Shared& shared_;
  Tally& tally_;
  std::string key_;
  int number_;
  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::optional<http::response_parser<http::string_body>> parser_;
  std::string code_;
  Kind kind_ = Kind::kVerify;
  Clock::time_point sent_;
  std::uint64_t song_ = 0;
  bool connected_ = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--host")
      options.host = value;
    else if (name == "--port")
      options.port = static_cast<unsigned short>(std::stoi(value));
    else if (name == "--phones")
      options.phones = std::stoi(value);
    else if (name == "--threads")
      options.threads = std::stoi(value);
    else if (name == "--seconds")
      options.seconds = std::stod(value);
    else if (name == "--ramp-seconds")
      options.ramp_seconds = std::stod(value);
    else if (name == "--warm-up-seconds")
      options.warm_up_seconds = std::stod(value);
    else if (name == "--keys")
      options.keys_file = value;
    else if (name == "--download")
      options.download = value;
    else if (name == "--connection") {
      if (value != "keep-alive" && value != "new") return std::nullopt;
      options.new_connection_each_request = value == "new";
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 != 1 || options.port == 0 || options.phones < 1 || options.threads < 1 ||
      options.seconds <= 0 || (options.download.empty() && options.keys_file.empty())) {
    return std::nullopt;
  }
  return options;
}

std::vector<std::string> read_keys(const std::string& path) {
  std::vector<std::string> keys;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (!line.empty()) keys.push_back(line);
  }
  return keys;
}

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds_of = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// "name": {"count": N, "p50_ms": ..., "p99_ms": ..., "max_ms": ...}
std::string latency_json(const char* name, std::vector<std::uint32_t> samples) {
  std::sort(samples.begin(), samples.end());
  const auto quantile = [&samples](double q) {
    if (samples.empty()) return 0.0;
    const auto at = std::min(samples.size() - 1,
                             static_cast<std::size_t>(q * static_cast<double>(samples.size())));
    return samples[at] / 1000.0;
  };
  char text[256];
  std::snprintf(text, sizeof text,
                "\"%s\": {\"count\": %zu, \"p50_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f}",
                name, samples.size(), quantile(0.5), quantile(0.99),
                samples.empty() ? 0.0 : samples.back() / 1000.0);
  return text;
}

Tally merged(const std::vector<Tally>& tallies) {
  Tally all;
  for (const Tally& tally : tallies) {
    all.verify_us.insert(all.verify_us.end(), tally.verify_us.begin(), tally.verify_us.end());
    all.report_us.insert(all.report_us.end(), tally.report_us.begin(), tally.report_us.end());
    all.download_us.insert(all.download_us.end(), tally.download_us.begin(),
                           tally.download_us.end());
    all.pairs += tally.pairs;
    all.downloads += tally.downloads;
    all.bytes += tally.bytes;
    all.verify_refused += tally.verify_refused;
    all.report_refused += tally.report_refused;
    all.failed_connections += tally.failed_connections;
    all.failed_exchanges += tally.failed_exchanges;
    for (const auto& [reason, count] : tally.failures) all.failures[reason] += count;
  }
  return all;
}

void print_json(const Options& options, const Tally& all, double cpu) {
  const double window = options.seconds;
  std::cout << "{\"phones\": " << options.phones << ", \"threads\": " << options.threads
            << ", \"connection\": \""
            << (options.new_connection_each_request ? "new" : "keep-alive")
            << "\", \"seconds\": " << window << ", \"pairs\": " << all.pairs
            << ", \"pairs_per_second\": " << static_cast<double>(all.pairs) / window
            << ", \"downloads\": " << all.downloads
            << ", \"downloads_per_second\": " << static_cast<double>(all.downloads) / window
            << ", \"megabytes_per_second\": " << static_cast<double>(all.bytes) / 1e6 / window
            << ", \"verify_refused\": " << all.verify_refused
            << ", \"report_refused\": " << all.report_refused
            << ", \"failed_connections\": " << all.failed_connections
            << ", \"failed_exchanges\": " << all.failed_exchanges << ", \"failures\": {";
  const char* separator = "";
  for (const auto& [reason, count] : all.failures) {
    std::cout << separator << json_string(reason) << ": " << count;
    separator = ", ";
  }
  std::cout << "}, " << latency_json("verify", all.verify_us) << ", "
            << latency_json("report", all.report_us) << ", "
            << latency_json("download", all.download_us) << ", \"generator_cpu_seconds\": " << cpu
            << "}\n";
}

int run(int argc, char** argv) {
  const std::optional<Options> parsed = parse_options(argc, argv);
  if (!parsed) {
    std::cerr
        << "usage: server_load_client --port PORT (--keys FILE | --download PATH) [--host H]\n"
           "  [--phones N] [--threads N] [--seconds S] [--ramp-seconds S] [--warm-up-seconds S]\n"
           "  [--connection keep-alive|new]\n";
    return 2;
  }
  raise_open_file_limit();
  // Downloaded bodies of a few MB each, one after another: kept on the heap, not mapped and
  // unmapped (and faulted in afresh) for every response, so that the reader is not the limit.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargestBody / 4));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kLargestBody));
  Shared shared;
  shared.options = *parsed;
  const Options& options = shared.options;
  shared.endpoint = tcp::endpoint(asio::ip::make_address(options.host), options.port);
  if (options.download.empty()) {
    shared.keys = read_keys(options.keys_file);
    if (shared.keys.empty()) {
      std::cerr << "server_load_client: no keys in " << options.keys_file << "\n";
      return 1;
    }
  }
  const Clock::time_point begin = Clock::now();
  shared.window.start = begin + seconds(options.ramp_seconds + options.warm_up_seconds);
  shared.window.end = shared.window.start + seconds(options.seconds);

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  contexts.reserve(static_cast<std::size_t>(options.threads));
  std::vector<Tally> tallies(static_cast<std::size_t>(options.threads));
  for (int t = 0; t < options.threads; ++t)
    contexts.push_back(std::make_unique<asio::io_context>(1));
  for (int i = 0; i < options.phones; ++i) {
    const auto thread = static_cast<std::size_t>(i % options.threads);
    const std::string key =
        shared.keys.empty() ? "" : shared.keys[static_cast<std::size_t>(i) % shared.keys.size()];
    std::make_shared<Phone>(*contexts[thread], shared, tallies[thread], key, i)
        ->start_at(begin + seconds(options.ramp_seconds * i / options.phones));
  }
  std::vector<std::thread> threads;
  threads.reserve(contexts.size());
  for (auto& context : contexts) {
    threads.emplace_back([&context, &shared] {
      asio::steady_timer stop(*context, shared.window.end + kGrace);
      stop.async_wait([&context](const beast::error_code&) { context->stop(); });
      context->run();
    });
  }
  for (std::thread& thread : threads) thread.join();
  print_json(options, merged(tallies), cpu_seconds());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {  // a bad number or address among the options
    std::cerr << "server_load_client: " << error.what() << "\n";
    return 2;
  }
}
