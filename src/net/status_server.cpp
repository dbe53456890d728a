#include "net/status_server.hpp"

#include <cstdlib>

#include "base/ascii.hpp"

namespace marlune {

namespace {

constexpr const char* kServerVariable = "MSSERVER";
constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

bool opens_with(std::string_view url, std::string_view scheme) {
  return equals_ignoring_ascii_case(url.substr(0, scheme.size()), scheme);
}

// The length of the "http://" or "https://" that opens `url`; 0 for none.
std::size_t http_scheme_length(std::string_view url) {
  for (const std::string_view scheme : {kHttp, kHttps}) {
    if (opens_with(url, scheme)) return scheme.size();
  }
  return 0;
}

// libcurl would take "http:///x" as the host "x": a host must follow the scheme.
bool is_absolute_http_url(std::string_view url) {
  const std::size_t scheme_length = http_scheme_length(url);
  return scheme_length != 0 && url.size() > scheme_length &&
         std::string_view("/?#").find(url[scheme_length]) == std::string_view::npos;
}

}  // namespace

std::optional<std::string> status_server_base() {
  const char* server = std::getenv(kServerVariable);
  if (server == nullptr) return std::nullopt;
  return server;
}

Result<std::string> status_server_url(const std::optional<std::string>& base,
                                      std::string_view path) {
  if (!base) return failed_with<std::string>("MSSERVER is not set");
  std::string url = *base;
  url += path;
  if (!is_absolute_http_url(url)) {
    return failed_with<std::string>("MSSERVER is not an absolute http or https URL");
  }
  return {std::move(url), {}};
}

bool is_https_url(std::string_view url) { return opens_with(url, kHttps); }

}  // namespace marlune
