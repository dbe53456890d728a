// The service's one HTTP client, over libcurl, used by every exchange: the catalogue download
// and both status server posts. HTTP/1.1, a connection of its own per exchange, no cookies and
// no state kept afterwards. TLS peers are verified against exactly one CA bundle, the file
// cacert.pem shipped beside the executable. Redirects are followed here, hop by hop.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "net/android_resolver.hpp"

namespace marlune {

struct HttpSettings {
  std::string ca_bundle;  // PEM file holding exactly the trusted roots
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds stall_timeout{60};  // a transfer moving under 1 byte/s this long fails
  AndroidResolverSettings resolver = {};   // names through the phone's resolver, where it is one
};

// cacert.pem in the directory of the running executable, and the service's time-outs.
HttpSettings default_http_settings();

struct HttpRequest {
  std::string method;        // "GET" or "POST"
  std::string url;           // absolute http or https URL
  std::string body;          // POST only
  std::string content_type;  // POST only
};

struct HttpResponse {
  long status = 0;
  std::optional<std::string> content_type;  // none when the answer had no Content-Type
  std::string body;                         // whole, with any content coding undone
};

// The final response of an exchange, whatever its status; or, when the exchange could not be
// completed, no response and a one-line reason.
struct HttpResult {
  std::optional<HttpResponse> response;
  std::string failure;
};

HttpResult http_exchange(const HttpRequest& request, const HttpSettings& settings);

}  // namespace marlune
