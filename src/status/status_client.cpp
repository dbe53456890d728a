#include "status/status_client.hpp"

#include <string_view>

#include "base/console.hpp"
#include "base/fatal.hpp"
#include "base/limits.hpp"
#include "base/utf8.hpp"
#include "net/status_server.hpp"
#include "net/wire.hpp"
#include "status/json_writer.hpp"
#include "status/key_file.hpp"
#include "status/response_text.hpp"
#include "storage/locations.hpp"
#include "storage/working_directory.hpp"

namespace marlune {

namespace {

constexpr std::string_view kJsonMediaType = "application/json";
constexpr std::string_view kUnreachable = "Can't reach the server.";

// MSSERVER, read now, with `endpoint` appended as it is; none, with its reason on standard
// error, when the variable is unset or does not make an absolute http or https URL.
std::optional<std::string> endpoint_url(std::string_view endpoint) {
  Result<std::string> url = status_server_url(status_server_base(), endpoint);
  if (!url.value) explain(url.failure);
  return std::move(url.value);
}

// The body {"key": K} for the key in key.txt; none when the working directory cannot be resolved
// or the key cannot be read.
std::optional<std::string> key_request_body() {
  std::optional<std::string> key;
  try {
    key = read_key_file(working_file_path(kKeyFileName));
  } catch (const NoWorkingDirectory&) {
    return std::nullopt;  // its own messages are printed already
  }
  if (!key) return std::nullopt;
  return write_json_object({{wire::kKey, std::move(*key)}});
}

// The answer to a POST of `body`, or none with the exchange's reason on standard error.
std::optional<HttpResponse> post_json(HttpRequest request, std::string_view endpoint,
                                      const HttpSettings& settings) {
  request.method = "POST";
  request.content_type = kJsonMediaType;
  HttpResult result = http_exchange(request, settings);
  if (!result.response)
    explain("the exchange with " + std::string(endpoint) + " failed: " + result.failure);
  return std::move(result.response);
}

// The reasons name the answer's status and length only: an answer may be a code.
std::optional<std::string> judge_answer(std::string text, long status) {
  if (text == "0") {
    say("Verification failed");
    explain("the status server refused the key (status " + std::to_string(status) + ")");
    return std::nullopt;
  }
  const std::size_t length = count_code_points(text);
  if (length == kVerificationCodeLength) {
    say("Verification success");
    return text;
  }
  say("Unexpected response");
  explain("the answer to the key is not a code: " + std::to_string(length) + " characters, not " +
          std::to_string(kVerificationCodeLength) + " (status " + std::to_string(status) + ")");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> get_verification_code(const HttpSettings& settings) {
  std::optional<std::string> body = key_request_body();
  if (!body) {
    say("Key not exist");
    return std::nullopt;
  }
  const std::optional<std::string> url = endpoint_url(wire::kVerifyKeyPath);
  if (!url) {
    say(kUnreachable);
    return std::nullopt;
  }
  HttpRequest request;
  request.url = *url;
  request.body = std::move(*body);
  request.body_limit = kKeyAnswerLimit;
  const std::optional<HttpResponse> answer =
      post_json(std::move(request), wire::kVerifyKeyPath, settings);
  if (!answer) {
    say(kUnreachable);
    return std::nullopt;
  }
  return judge_answer(response_text(answer->body, answer->content_type), answer->status);
}

bool send_status(const StatusReport& report, const HttpSettings& settings) {
  const std::optional<std::string> url = endpoint_url(wire::kReportPath);
  if (!url) return false;
  std::optional<std::string> body = write_status_report(report);
  if (!body) {
    explain("the status report cannot be written as JSON");
    return false;
  }
  // The answer is never looked at: it is dropped as it arrives, and one past its bound fails.
  HttpRequest request;
  request.url = *url;
  request.body = std::move(*body);
  request.body_limit = kReportAnswerLimit;
  request.body_sink = [](std::string_view) { return std::optional<std::string>(); };
  return post_json(std::move(request), wire::kReportPath, settings).has_value();
}

}  // namespace marlune
