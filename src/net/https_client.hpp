// The service's one HTTP client, over libcurl, used by every exchange: the catalogue download
// and both status server posts. HTTP/1.1, a connection of its own per exchange, no cookies and
// no state kept afterwards. TLS peers are verified against exactly one CA bundle, the file
// cacert.pem shipped beside the executable, and host names against subject alternative names
// only. Redirects are followed here, hop by hop, never from https down to http. Every answer is
// bounded while it arrives: its size after decoding, its headers and the exchange's time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/limits.hpp"
#include "net/android_resolver.hpp"

namespace marlune {

struct HttpSettings {
  std::string ca_bundle;  // PEM file holding exactly the trusted roots
  std::chrono::seconds connect_timeout = kConnectTimeout;
  std::chrono::seconds stall_timeout = kStallTimeout;  // under 1 byte/s this long fails
  // The whole exchange, every redirect and every name lookup included; the status server's
  // exchanges keep this default, the catalogue download sets its own.
  std::chrono::seconds total_timeout = kExchangeTimeout;
  AndroidResolverSettings resolver = {};  // names through the phone's resolver, where it is one
};

// cacert.pem in the directory of the running executable, and the service's time-outs.
HttpSettings default_http_settings();

// Takes each piece of the final answer's body as it arrives, with any content coding undone:
// none when the piece is taken, or why it is refused, which fails the exchange.
using BodySink = std::function<std::optional<std::string>(std::string_view piece)>;

struct HttpRequest {
  std::string method;        // "GET" or "POST"
  std::string url;           // absolute http or https URL; its path is sent as written
  std::string body;          // POST only
  std::string content_type;  // POST only
  // Bytes of the final answer's decoded body past which the exchange fails.
  std::uint64_t body_limit = kKeptBodyLimit;
  // Where the final answer's body goes; without one it is kept in HttpResponse::body.
  BodySink body_sink{};
};

struct HttpResponse {
  long status = 0;
  std::optional<std::string> content_type;  // none when the answer had no Content-Type
  std::string body;                         // whole, decoded; empty when a sink took it
};

// The final response of an exchange, whatever its status; or, when the exchange could not be
// completed, no response and a one-line reason. The reason names hosts at most, never a URL's
// user-info, path or query, nor anything the request carried.
struct HttpResult {
  std::optional<HttpResponse> response;
  std::string failure;
};

HttpResult http_exchange(const HttpRequest& request, const HttpSettings& settings);

}  // namespace marlune
