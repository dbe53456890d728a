#include "server/metrics.hpp"

#include <charconv>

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
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void sample(std::string& out, const std::string& name, std::uint64_t value) {
  out += name + " " + std::to_string(value) + "\n";
}

void latency_lines(std::string& out, Endpoint endpoint, const Latency& latency) {
  const std::string labels = std::string("endpoint=\"") + endpoint_label(endpoint) + "\"";
  const std::string name = "marlune_http_request_duration_seconds";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
    cumulative += latency.buckets[i].load();
    sample(out, name + "_bucket{" + labels + ",le=\"" + number(kLatencyBuckets[i]) + "\"}",
           cumulative);
  }
  const std::uint64_t count = latency.count.load();
  sample(out, name + "_bucket{" + labels + ",le=\"+Inf\"}", count);
  out += name + "_sum{" + labels + "} " +
         number(static_cast<double>(latency.microseconds.load()) / 1e6) + "\n";
  sample(out, name + "_count{" + labels + "}", count);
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
  latency.microseconds +=
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
}

void count_refused_report(Metrics& metrics, RefusedReport why) {
  ++(why == RefusedReport::kCode ? metrics.reports_refused_code : metrics.reports_refused_malformed);
}

std::string metrics_text(Metrics& metrics) {
  std::string out;
  header(out, "marlune_http_requests_total", "counter", "HTTP requests answered.");
  {
    const std::lock_guard lock(metrics.mutex);
    for (const auto& [key, count] : metrics.requests) {
      sample(out,
             std::string("marlune_http_requests_total{endpoint=\"") + endpoint_label(key.first) +
                 "\",status=\"" + std::to_string(key.second) + "\"}",
             count);
    }
  }
  header(out, "marlune_codes_issued_total", "counter", "Verification codes handed out.");
  sample(out, "marlune_codes_issued_total", metrics.codes_issued.load());
  header(out, "marlune_reports_accepted_total", "counter", "Status reports stored.");
  sample(out, "marlune_reports_accepted_total", metrics.reports_accepted.load());
  header(out, "marlune_reports_refused_total", "counter", "Status reports refused.");
  sample(out, "marlune_reports_refused_total{reason=\"malformed\"}",
         metrics.reports_refused_malformed.load());
  sample(out, "marlune_reports_refused_total{reason=\"code\"}", metrics.reports_refused_code.load());
  header(out, "marlune_verifications_limited_total", "counter",
         "Key verifications refused by a rate limit.");
  sample(out, "marlune_verifications_limited_total", metrics.verifications_limited.load());
  header(out, "marlune_connections_open", "gauge", "Connections open now.");
  out += "marlune_connections_open " + std::to_string(metrics.connections_open.load()) + "\n";
  header(out, "marlune_connections_refused_total", "counter",
         "Connections closed at once because too many were open.");
  sample(out, "marlune_connections_refused_total", metrics.connections_refused.load());
  header(out, "marlune_http_request_duration_seconds", "histogram",
         "Time from a request's arrival to its answer.");
  for (std::size_t i = 0; i < kEndpointCount; ++i) {
    latency_lines(out, static_cast<Endpoint>(i), metrics.latency[i]);
  }
  return out;
}

}  // namespace marlune::server
