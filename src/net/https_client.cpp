#include "net/https_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"

namespace marlune {

namespace {

constexpr const char* kAllowedProtocols = "http,https";
constexpr const char* kAcceptEncoding = "gzip, deflate, br";
constexpr const char* kUserAgent = "marlune/" MARLUNE_VERSION;
constexpr const char* kCaBundleName = "cacert.pem";
// The content codings asked for, with the names libcurl takes for them; any other coding in an
// answer fails the exchange before its body is decoded.
constexpr std::string_view kKnownCodings[] = {"gzip", "x-gzip", "deflate", "br", "identity"};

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
// it is a URL with the scheme http or https. An absolute URL keeps its path as written: dot
// segments stay, and only what cannot go on a request line (blanks, bytes past ASCII) is
// percent-encoded; a relative reference is resolved as a browser would.
std::optional<std::string> web_url(const std::string* base, const std::string& reference) {
  CurlUrl url(curl_url());
  if (!url) return std::nullopt;
  const unsigned as_written = CURLU_PATH_AS_IS;
  if (base != nullptr &&
      curl_url_set(url.get(), CURLUPART_URL, base->c_str(), as_written) != CURLUE_OK) {
    return std::nullopt;
  }
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE |
                         (base == nullptr ? as_written : 0U);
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
// the host is an address already. The lookup ends by the exchange's `deadline`.
HopAddresses daemon_addresses(const std::string& url, const AndroidResolverSettings& settings,
                              std::chrono::steady_clock::time_point deadline) {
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
  std::optional<AddressLookup> lookup = lookup_through_android_resolver(host, settings, deadline);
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

// The host of an http or https URL as a certificate names it: an IPv6 address without its
// brackets.
std::optional<std::string> host_of(const std::string& whole_url) {
  CurlUrl url(curl_url());
  char* host = nullptr;
  if (!url ||
      curl_url_set(url.get(), CURLUPART_URL, whole_url.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const CurlText owned(host);
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  return name;
}

bool is_https(std::string_view url) {
  return equals_ignoring_ascii_case(url.substr(0, 8), "https://");
}

// One hop's answer as it arrives: its headers counted and its codings checked, its body taken
// by the request's sink or kept, up to the request's limit. The body of a redirect that will be
// followed is dropped. Callbacks catch everything: no exception crosses libcurl.
struct Reception {
  CURL* curl;
  const HttpRequest& request;
  HttpResponse& response;
  std::size_t header_bytes = 0;
  std::uint64_t body_bytes = 0;
  std::optional<bool> final_answer{};  // known at the body's first piece
  std::string failure{};               // why the answer was refused, when it was
};

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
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

// True unless the answer is a redirect that will be followed.
bool is_final_answer(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return !is_redirect(status) || !location_of(curl);
}

// Every coding of a Content-Encoding value is one that was asked for.
bool codings_known(std::string_view value) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view coding = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    constexpr std::string_view kBlanks = " \t\r\n";
    const std::size_t start = coding.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) continue;
    coding = coding.substr(start, coding.find_last_not_of(kBlanks) - start + 1);
    bool known = false;
    for (const std::string_view name : kKnownCodings)
      known = known || equals_ignoring_ascii_case(coding, name);
    if (!known) return false;
  }
  return true;
}

std::optional<std::string> check_header_line(Reception& reception, std::string_view line) {
  reception.header_bytes += line.size();
  if (reception.header_bytes > kHeaderLimit) {
    return "the answer's headers passed " + std::to_string(kHeaderLimit) + " bytes";
  }
  constexpr std::string_view kCodingHeader = "content-encoding:";
  if (equals_ignoring_ascii_case(line.substr(0, kCodingHeader.size()), kCodingHeader) &&
      !codings_known(line.substr(kCodingHeader.size()))) {
    return "the answer is in a content coding that was not asked for";
  }
  return std::nullopt;
}

std::optional<std::string> take_body_piece(Reception& reception, std::string_view piece) {
  if (!reception.final_answer) reception.final_answer = is_final_answer(reception.curl);
  if (!*reception.final_answer) return std::nullopt;  // a redirect's body is dropped
  const HttpRequest& request = reception.request;
  if (piece.size() > request.body_limit - reception.body_bytes) {
    return "the answer passed its limit of " + std::to_string(request.body_limit) + " bytes";
  }
  reception.body_bytes += piece.size();
  if (request.body_sink) return request.body_sink(piece);
  reception.response.body.append(piece);
  return std::nullopt;
}

// Runs `step` for a callback; a refusal or an exception fails the transfer with its reason.
template <typename Step>
std::size_t in_callback(Reception& reception, std::size_t size, Step step) {
  try {
    std::optional<std::string> refusal = step();
    if (!refusal) return size;
    reception.failure = std::move(*refusal);
  } catch (const std::exception& error) {
    reception.failure = std::string("the answer could not be taken: ") + error.what();
  } catch (...) {
    reception.failure = "the answer could not be taken";
  }
  return size == 0 ? 1 : 0;  // any other count than `size` fails the transfer
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* context) {
  auto& reception = *static_cast<Reception*>(context);
  return in_callback(reception, size * count, [&] {
    return check_header_line(reception, std::string_view(data, size * count));
  });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) {
  auto& reception = *static_cast<Reception*>(context);
  return in_callback(reception, size * count, [&] {
    return take_body_piece(reception, std::string_view(data, size * count));
  });
}

// Host names are matched against the certificate's subject alternative names only: OpenSSL
// checks the hop's host during the handshake, never falling back to the subject's common name,
// before libcurl's own check (which would). Only C calls, so nothing can throw.
CURLcode restrict_host_check(CURL*, void* ssl_context, void* host_name) {
  const std::string& host = *static_cast<const std::string*>(host_name);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(static_cast<SSL_CTX*>(ssl_context));
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool set = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1 ||
                   X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
  return set ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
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

void set_transport_options(CURL* curl, const HttpSettings& settings,
                           std::chrono::milliseconds time_left) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // proxy variables in the environment are ignored
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_bundle.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(settings.connect_timeout).count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(time_left.count()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, kAcceptEncoding);
}

std::chrono::milliseconds time_left_until(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
}

HttpResult timed_out(const HttpSettings& settings) {
  return failed("the exchange took longer than " + std::to_string(settings.total_timeout.count()) +
                " s");
}

struct HopResult {
  HttpResult result;
  std::optional<std::string> location;
};

// One request on a handle, hence a connection, of its own, its lookup and its transfer ended by
// the exchange's `deadline`.
HopResult perform_hop(const HttpRequest& request, const HttpSettings& settings,
                      std::chrono::steady_clock::time_point deadline) {
  CurlEasy curl(curl_easy_init());
  if (!curl) return {failed("cannot start an HTTP exchange"), std::nullopt};
  char detail[CURL_ERROR_SIZE] = "";
  HttpResponse response;
  CurlHeaderList headers = request_headers(request);
  if (!headers) return {failed("cannot build the request headers"), std::nullopt};
  std::optional<std::string> host = host_of(request.url);
  if (!host) return {failed("the URL has no host"), std::nullopt};
  Reception reception{curl.get(), request, response};
  HopAddresses addresses = daemon_addresses(request.url, settings.resolver, deadline);
  if (!addresses.failure.empty()) return {failed(std::move(addresses.failure)), std::nullopt};
  const std::chrono::milliseconds time_left = time_left_until(deadline);
  if (time_left.count() <= 0) return {timed_out(settings), std::nullopt};

  set_transport_options(curl.get(), settings, time_left);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl.get(), CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_RESOLVE, addresses.resolve.get());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  if (curl_easy_setopt(curl.get(), CURLOPT_SSL_CTX_FUNCTION, restrict_host_check) != CURLE_OK) {
    return {failed("this libcurl cannot restrict the host check"), std::nullopt};
  }
  curl_easy_setopt(curl.get(), CURLOPT_SSL_CTX_DATA, &*host);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &reception);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reception);
  if (request.method == "POST") {
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  }

  if (const CURLcode code = curl_easy_perform(curl.get()); code != CURLE_OK) {
    if (!reception.failure.empty()) return {failed(std::move(reception.failure)), std::nullopt};
    return {failed(curl_reason(code, detail)), std::nullopt};
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
  char* content_type = nullptr;
  curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &content_type);
  if (content_type != nullptr) response.content_type = content_type;
  std::optional<std::string> location = location_of(curl.get());
  return {{std::move(response), {}}, std::move(location)};
}

// 301, 302 and 303 turn into a GET without body; 307 and 308 repeat the request as it was.
HttpRequest follow_up(const HttpRequest& request, long status, std::string url) {
  HttpRequest next = request;
  next.url = std::move(url);
  if (status != 307 && status != 308) {
    next.method = "GET";
    next.body.clear();
    next.content_type.clear();
  }
  return next;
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
  const auto deadline = std::chrono::steady_clock::now() + settings.total_timeout;
  std::optional<std::string> url = web_url(nullptr, request.url);
  if (!url) return failed("not an absolute http or https URL");
  HttpRequest current = request;
  current.url = std::move(*url);
  for (int redirects = 0;; ++redirects) {
    if (time_left_until(deadline).count() <= 0) return timed_out(settings);
    HopResult hop = perform_hop(current, settings, deadline);
    if (!hop.result.response || !is_redirect(hop.result.response->status) || !hop.location) {
      return std::move(hop.result);
    }
    if (redirects == kMaxRedirects)
      return failed("more than " + std::to_string(kMaxRedirects) + " redirects");
    std::optional<std::string> next = web_url(&current.url, *hop.location);
    if (!next) return failed("a redirect to a location that is not http or https");
    if (is_https(current.url) && !is_https(*next)) {
      return failed("a redirect from https down to plain http");
    }
    current = follow_up(current, hop.result.response->status, std::move(*next));
  }
}

}  // namespace marlune
