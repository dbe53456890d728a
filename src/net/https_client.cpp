#include "net/https_client.hpp"

#include <curl/curl.h>

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

namespace marlune {

namespace {

constexpr int kMaxRedirects = 30;
constexpr const char* kAllowedProtocols = "http,https";
constexpr const char* kAcceptEncoding = "gzip, deflate, br";
constexpr const char* kUserAgent = "marlune/" MARLUNE_VERSION;
constexpr const char* kCaBundleName = "cacert.pem";

struct CurlEasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;

struct CurlSlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHeaderList = std::unique_ptr<curl_slist, CurlSlistFree>;

struct CurlUrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlCleanup>;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

HttpResult failed(std::string reason) { return {std::nullopt, std::move(reason)}; }

// The one mapping from libcurl's codes to our reasons: its detailed message when it gave one.
std::string curl_reason(CURLcode code, const char* detail) {
  std::string reason = detail != nullptr && *detail != '\0' ? detail : curl_easy_strerror(code);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  return reason;
}

// `reference` made absolute against `base` (none for a URL that must be absolute already), when
// it is a URL with the scheme http or https.
std::optional<std::string> web_url(const std::string* base, const std::string& reference) {
  CurlUrl url(curl_url());
  if (!url) return std::nullopt;
  if (base != nullptr && curl_url_set(url.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE;
  if (curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), flags) != CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme = nullptr;
  char* whole = nullptr;
  const bool got = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                   curl_url_get(url.get(), CURLUPART_URL, &whole, 0) == CURLUE_OK;
  CurlText owned_scheme(scheme);
  CurlText owned_whole(whole);
  if (!got) return std::nullopt;
  const std::string_view name(scheme);
  if (name != "http" && name != "https") return std::nullopt;
  return std::string(whole);
}

struct HopAddresses {
  CurlHeaderList resolve;  // the CURLOPT_RESOLVE entry, or none
  std::string failure;
};

// The CURLOPT_RESOLVE entry that pins the host of a hop's URL to the addresses of Android's
// resolver daemon, so libcurl never asks its own; none where the C library resolves, or where
// the host is an address already.
HopAddresses daemon_addresses(const std::string& url, const AndroidResolverSettings& settings) {
  CurlUrl parsed(curl_url());
  char* host = nullptr;
  char* port = nullptr;
  const bool got =
      parsed && curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  CurlText owned_host(host);
  CurlText owned_port(port);
  if (!got || is_address_literal(host)) return {};
  std::optional<AddressLookup> lookup = lookup_through_android_resolver(host, settings);
  if (!lookup) return {};
  if (!lookup->failure.empty()) {
    return {nullptr, "Could not resolve host: " + std::string(host) + " (" + lookup->failure + ")"};
  }
  std::string entry = std::string(host) + ":" + port + ":";
  for (std::size_t i = 0; i < lookup->addresses.size(); ++i) {
    const std::string& address = lookup->addresses[i];
    if (i > 0) entry += ',';
    entry += address.find(':') == std::string::npos ? address : "[" + address + "]";
  }
  CurlHeaderList resolve(curl_slist_append(nullptr, entry.c_str()));
  if (!resolve) return {nullptr, "cannot hand the resolved addresses to libcurl"};
  return {std::move(resolve), {}};
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// The request's headers after the ones libcurl writes itself (Host, User-Agent and
// Accept-Encoding), in their order; curl's own Accept, Content-Type and Expect are replaced.
// Null when libcurl could not store them.
CurlHeaderList request_headers(const HttpRequest& request) {
  std::vector<std::string> lines = {"Accept: */*", "Connection: keep-alive"};
  if (request.method == "POST") {
    lines.push_back("Content-Length: " + std::to_string(request.body.size()));
    lines.push_back(request.content_type.empty() ? "Content-Type:"
                                                 : "Content-Type: " + request.content_type);
  }
  lines.emplace_back("Expect:");
  CurlHeaderList list;
  for (const std::string& line : lines) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) return nullptr;
    if (!list) list.reset(head);  // later lines join the list in place
  }
  return list;
}

void set_transport_options(CURL* curl, const HttpSettings& settings) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // proxy variables in the environment are ignored
  curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_bundle.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(settings.connect_timeout).count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, kAcceptEncoding);
}

// The Location of the response just received, when it has a non-empty one.
std::optional<std::string> location_of(CURL* curl) {
  curl_header* header = nullptr;
  if (curl_easy_header(curl, "Location", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) {
    return std::nullopt;
  }
  // libcurl 7.88 leaves the line's CR in an empty value, so blanks are trimmed here.
  std::string_view value = header->value != nullptr ? header->value : "";
  constexpr std::string_view kBlanks = " \t\r\n";
  const std::size_t start = value.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return std::nullopt;
  return std::string(value.substr(start, value.find_last_not_of(kBlanks) - start + 1));
}

struct HopResult {
  HttpResult result;
  std::optional<std::string> location;
};

// One request on a handle, hence a connection, of its own.
HopResult perform_hop(const HttpRequest& request, const HttpSettings& settings) {
  CurlEasy curl(curl_easy_init());
  if (!curl) return {failed("cannot start an HTTP exchange"), std::nullopt};
  char detail[CURL_ERROR_SIZE] = "";
  HttpResponse response;
  CurlHeaderList headers = request_headers(request);
  if (!headers) return {failed("cannot build the request headers"), std::nullopt};
  HopAddresses addresses = daemon_addresses(request.url, settings.resolver);
  if (!addresses.failure.empty()) return {failed(std::move(addresses.failure)), std::nullopt};

  set_transport_options(curl.get(), settings);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl.get(), CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_RESOLVE, addresses.resolve.get());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response.body);
  if (request.method == "POST") {
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  }

  if (const CURLcode code = curl_easy_perform(curl.get()); code != CURLE_OK) {
    return {failed(curl_reason(code, detail)), std::nullopt};
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
  char* content_type = nullptr;
  curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &content_type);
  if (content_type != nullptr) response.content_type = content_type;
  std::optional<std::string> location = location_of(curl.get());
  return {{std::move(response), {}}, std::move(location)};
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// 301, 302 and 303 turn into a GET without body; 307 and 308 repeat the request as it was.
HttpRequest follow_up(const HttpRequest& request, long status, std::string url) {
  if (status == 307 || status == 308)
    return {request.method, std::move(url), request.body, request.content_type};
  return {"GET", std::move(url), {}, {}};
}

}  // namespace

HttpSettings default_http_settings() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  HttpSettings settings;
  // Without the executable's path there is no bundle, and every HTTPS exchange fails.
  if (!error) settings.ca_bundle = (executable.parent_path() / kCaBundleName).string();
  return settings;
}

HttpResult http_exchange(const HttpRequest& request, const HttpSettings& settings) {
  if (request.method != "GET" && request.method != "POST") {
    return failed("unsupported HTTP method " + request.method);
  }
  std::optional<std::string> url = web_url(nullptr, request.url);
  if (!url) return failed("not an http or https URL: " + request.url);
  HttpRequest current = request;
  current.url = std::move(*url);
  for (int redirects = 0;; ++redirects) {
    HopResult hop = perform_hop(current, settings);
    if (!hop.result.response || !is_redirect(hop.result.response->status) || !hop.location) {
      return std::move(hop.result);
    }
    if (redirects == kMaxRedirects)
      return failed("more than " + std::to_string(kMaxRedirects) + " redirects");
    std::optional<std::string> next = web_url(&current.url, *hop.location);
    if (!next) return failed("redirect to a location that is not http or https: " + *hop.location);
    current = follow_up(current, hop.result.response->status, std::move(*next));
  }
}

}  // namespace marlune
