#include "server/metrics.hpp"

#include <charconv>
#include <initializer_list>
#include <string_view>

namespace marlune::server {

namespace {

constexpr std::array<const char*, kEndpointCount> kEndpointLabels = {
    "verifykey", "musicstatus", "catalogue", "api", "healthz", "metrics", "page", "badge", "other"};

std::string number(double value) {
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return std::string(text, written.ptr);
}

void header(std::string& out, const char* name, const char* type, const char* help) {
  out.append("# HELP ").append(name).append(" ").append(help);
  out.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

// One line of the text: `parts` one after the other.
void line(std::string& out, std::initializer_list<std::string_view> parts) {
  for (const std::string_view part : parts) out.append(part);
  out.push_back('\n');
}

void latency_lines(std::string& out, Endpoint endpoint, const Latency& latency) {
  constexpr std::string_view kName = "marlune_http_request_duration_seconds";
  const std::string_view label = endpoint_label(endpoint);
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
    cumulative += latency.buckets[i].load();
    line(out, {kName, "_bucket{endpoint=\"", label, "\",le=\"", number(kLatencyBuckets[i]), "\"} ",
               std::to_string(cumulative)});
  }
  const std::string count = std::to_string(latency.count.load());
  line(out, {kName, "_bucket{endpoint=\"", label, "\",le=\"+Inf\"} ", count});
  line(out, {kName, "_sum{endpoint=\"", label, "\"} ",
             number(static_cast<double>(latency.microseconds.load()) / 1e6)});
  line(out, {kName, "_count{endpoint=\"", label, "\"} ", count});
}

}  // namespace

const char* endpoint_label(Endpoint endpoint) {
  return kEndpointLabels[static_cast<std::size_t>(endpoint)];
}

void count_request(Metrics& metrics, Endpoint endpoint, int status,
                   std::chrono::steady_clock::duration took) {
  {
    const std::lock_guard lock(metrics.mutex);
    ++metrics.requests[{endpoint, status}];
  }
  Latency& latency = metrics.latency[static_cast<std::size_t>(endpoint)];
  const double seconds = std::chrono::duration<double>(took).count();
  for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
    if (seconds <= kLatencyBuckets[i]) {
      ++latency.buckets[i];
      break;
    }
  }
  ++latency.count;
  latency.microseconds += static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(took).count());
}

void count_refused_report(Metrics& metrics, RefusedReport why) {
  ++(why == RefusedReport::kCode ? metrics.reports_refused_code
                                 : metrics.reports_refused_malformed);
}

std::string metrics_text(Metrics& metrics) {
  std::string out;
  header(out, "marlune_http_requests_total", "counter", "HTTP requests answered.");
  {
    const std::lock_guard lock(metrics.mutex);
    for (const auto& [key, count] : metrics.requests) {
      line(out, {"marlune_http_requests_total{endpoint=\"", endpoint_label(key.first),
                 "\",status=\"", std::to_string(key.second), "\"} ", std::to_string(count)});
    }
  }
  header(out, "marlune_codes_issued_total", "counter", "Verification codes handed out.");
  line(out, {"marlune_codes_issued_total ", std::to_string(metrics.codes_issued.load())});
  header(out, "marlune_reports_accepted_total", "counter", "Status reports stored.");
  line(out, {"marlune_reports_accepted_total ", std::to_string(metrics.reports_accepted.load())});
  header(out, "marlune_reports_refused_total", "counter", "Status reports refused.");
  line(out, {"marlune_reports_refused_total{reason=\"malformed\"} ",
             std::to_string(metrics.reports_refused_malformed.load())});
  line(out, {"marlune_reports_refused_total{reason=\"code\"} ",
             std::to_string(metrics.reports_refused_code.load())});
  header(out, "marlune_verifications_limited_total", "counter",
         "Key verifications refused by a rate limit.");
  line(out, {"marlune_verifications_limited_total ",
             std::to_string(metrics.verifications_limited.load())});
  header(out, "marlune_connections_open", "gauge", "Connections open now.");
  line(out, {"marlune_connections_open ", std::to_string(metrics.connections_open.load())});
  header(out, "marlune_connections_refused_total", "counter",
         "Connections closed at once: the server full, their address holding its most, or "
         "opening too many a second.");
  line(out, {"marlune_connections_refused_total{reason=\"server_full\"} ",
             std::to_string(metrics.connections_refused.load())});
  line(out, {"marlune_connections_refused_total{reason=\"address_full\"} ",
             std::to_string(metrics.connections_refused_address_full.load())});
  line(out, {"marlune_connections_refused_total{reason=\"address_rate\"} ",
             std::to_string(metrics.connections_refused_address_rate.load())});
  header(out, "marlune_connections_cut_total", "counter",
         "Connections of the address holding the most, closed to admit another address's.");
  line(out, {"marlune_connections_cut_total ", std::to_string(metrics.connections_cut.load())});
  header(out, "marlune_http_request_duration_seconds", "histogram",
         "Time from a request's arrival to its answer.");
  for (std::size_t i = 0; i < kEndpointCount; ++i) {
    latency_lines(out, static_cast<Endpoint>(i), metrics.latency[i]);
  }
  return out;
}

}  // namespace marlune::server
