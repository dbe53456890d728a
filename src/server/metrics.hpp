// The server's counters for GET /metrics, in Prometheus's text format: requests by endpoint and
// status, codes issued, reports accepted and refused, the open and refused connections, and a
// latency histogram per endpoint. Labels are fixed names, never a path, key or code.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace marlune::server {

enum class Endpoint {
  kVerifyKey,
  kMusicStatus,
  kCatalogue,
  kApi,
  kHealth,
  kMetrics,
  kPage,
  kBadge,
  kOther
};
inline constexpr std::size_t kEndpointCount = 9;

// The label of `endpoint`: "verifykey", "musicstatus", ...
const char* endpoint_label(Endpoint endpoint);

// Why a report was refused, as counted.
enum class RefusedReport { kMalformed, kCode };

// Upper bounds of the latency histogram's buckets, in seconds.
inline constexpr std::array<double, 12> kLatencyBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 5};

struct Latency {
  std::array<std::atomic<std::uint64_t>, kLatencyBuckets.size()> buckets{};  // not cumulative
  std::atomic<std::uint64_t> count = 0;
  std::atomic<std::uint64_t> microseconds = 0;
};

struct Metrics {
  std::mutex mutex;  // for `requests`
  std::map<std::pair<Endpoint, int>, std::uint64_t> requests;
  std::array<Latency, kEndpointCount> latency;
  std::atomic<std::uint64_t> codes_issued = 0;
  std::atomic<std::uint64_t> reports_accepted = 0;
  std::atomic<std::uint64_t> reports_refused_malformed = 0;
  std::atomic<std::uint64_t> reports_refused_code = 0;
  std::atomic<std::uint64_t> verifications_limited = 0;
  std::atomic<std::int64_t> connections_open = 0;
  std::atomic<std::uint64_t> connections_refused = 0;
  // Connections closed at accept by a limit per client address, and those cut to make room.
  std::atomic<std::uint64_t> connections_refused_address_full = 0;
  std::atomic<std::uint64_t> connections_refused_address_rate = 0;
  std::atomic<std::uint64_t> connections_cut = 0;
};

// Counts one answered request and its time.
void count_request(Metrics& metrics, Endpoint endpoint, int status,
                   std::chrono::steady_clock::duration took);

void count_refused_report(Metrics& metrics, RefusedReport why);

// Everything counted, in the text format (version 0.0.4).
std::string metrics_text(Metrics& metrics);

}  // namespace marlune::server
