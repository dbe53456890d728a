// The text of /metrics: what was counted, under fixed labels, and a histogram whose buckets
// add up.
#include "server/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace marlune::server {
namespace {

using ::testing::HasSubstr;

TEST(Metrics, TextHoldsEveryCounterAndACumulativeHistogram) {
  Metrics metrics;
  using std::chrono::microseconds;
  count_request(metrics, Endpoint::kVerifyKey, 200, microseconds(200));
  count_request(metrics, Endpoint::kVerifyKey, 200, microseconds(3000));
  count_request(metrics, Endpoint::kVerifyKey, 429, std::chrono::seconds(9));
  count_request(metrics, Endpoint::kMusicStatus, 403, microseconds(700));
  count_refused_report(metrics, RefusedReport::kCode);
  count_refused_report(metrics, RefusedReport::kMalformed);
  count_refused_report(metrics, RefusedReport::kMalformed);
  ++metrics.codes_issued;
  const std::string text = metrics_text(metrics);
  for (const char* line : {
           "# TYPE marlune_http_requests_total counter\n",
           "marlune_http_requests_total{endpoint=\"verifykey\",status=\"200\"} 2\n",
           "marlune_http_requests_total{endpoint=\"verifykey\",status=\"429\"} 1\n",
           "marlune_http_requests_total{endpoint=\"musicstatus\",status=\"403\"} 1\n",
           "marlune_codes_issued_total 1\n",
           "marlune_reports_accepted_total 0\n",
           "marlune_reports_refused_total{reason=\"malformed\"} 2\n",
           "marlune_reports_refused_total{reason=\"code\"} 1\n",
           "# TYPE marlune_http_request_duration_seconds histogram\n",
           "_bucket{endpoint=\"verifykey\",le=\"0.0005\"} 1\n",
           "_bucket{endpoint=\"verifykey\",le=\"0.005\"} 2\n",
           "_bucket{endpoint=\"verifykey\",le=\"5\"} 2\n",
           "_bucket{endpoint=\"verifykey\",le=\"+Inf\"} 3\n",
           "_count{endpoint=\"verifykey\"} 3\n",
           "_sum{endpoint=\"verifykey\"} 9.0032\n",
           "_bucket{endpoint=\"other\",le=\"+Inf\"} 0\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

}  // namespace
}  // namespace marlune::server
