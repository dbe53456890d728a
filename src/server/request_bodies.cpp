#include "server/request_bodies.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <charconv>

#include "net/wire.hpp"

namespace marlune::server {

namespace {

std::optional<boost::json::object> parse_object(std::string_view body) {
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(body, error);
  if (error || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

// A text holding U+0000 is refused: PostgreSQL's text cannot hold it, and both stores must keep
// exactly what the phone sent.
std::optional<std::string> string_member(const boost::json::object& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->value().is_string()) return std::nullopt;
  const boost::json::string& text = found->value().as_string();
  if (std::string_view(text).find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(text.data(), text.size());
}

// The phone writes a video identifier as the catalogue keeps it: a text, a number or null. A
// number is kept as its shortest decimal text, null as the empty text.
std::optional<std::string> video_id_member(const boost::json::object& object) {
  const auto found = object.find(wire::kVideoId);
  if (found == object.end()) return std::nullopt;
  const boost::json::value& value = found->value();
  if (value.is_null()) return std::string();
  if (value.is_int64()) return std::to_string(value.get_int64());
  if (value.is_uint64()) return std::to_string(value.get_uint64());
  if (value.is_double()) {
    char text[32];
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, value.get_double());
    return std::string(text, written.ptr);
  }
  return string_member(object, wire::kVideoId);
}

}  // namespace

std::optional<std::string> parse_key_body(std::string_view body) {
  const std::optional<boost::json::object> object = parse_object(body);
  if (!object) return std::nullopt;
  return string_member(*object, wire::kKey);
}

std::optional<ReportBody> parse_report_body(std::string_view body) {
  const std::optional<boost::json::object> object = parse_object(body);
  if (!object) return std::nullopt;
  std::optional<std::string> music = string_member(*object, wire::kMusic);
  std::optional<std::string> time = string_member(*object, wire::kTime);
  std::optional<std::string> videoid = video_id_member(*object);
  std::optional<std::string> code = string_member(*object, wire::kVerificationCode);
  const std::optional<std::string> reset = string_member(*object, wire::kResetStatus);
  if (!music || !time || !videoid || !code || !reset || (*reset != "true" && *reset != "false")) {
    return std::nullopt;
  }
  return ReportBody{.report = {.music = std::move(*music),
                               .time = std::move(*time),
                               .videoid = std::move(*videoid),
                               .resetstatus = *reset == "true"},
                    .verificationcode = std::move(*code)};
}

}  // namespace marlune::server
