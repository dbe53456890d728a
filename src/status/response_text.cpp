#include "status/response_text.hpp"

#include <algorithm>
#include <utility>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "status/charsets.hpp"

namespace marlune {

namespace {

std::string_view trim(std::string_view text, std::string_view characters) {
  const std::size_t first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

// The value of the first "charset" parameter, blanks and quotes around it removed.
std::optional<std::string> charset_parameter(std::string_view parameters) {
  while (!parameters.empty()) {
    const std::size_t end = std::min(parameters.find(';'), parameters.size());
    const std::string_view parameter = parameters.substr(0, end);
    parameters.remove_prefix(std::min(end + 1, parameters.size()));
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (equals_ignoring_ascii_case(trim(parameter.substr(0, equals), " \t"), "charset")) {
      return std::string(trim(parameter.substr(equals + 1), " \t\"'"));
    }
  }
  return std::nullopt;
}

// The charset named by a byte-order mark of UTF-16 or UTF-32; none otherwise, and then the
// body is taken as UTF-8 (a UTF-8 mark stays part of the text).
std::optional<std::string> guess_charset(std::string_view body) {
  const auto starts = [body](std::string_view mark) { return body.starts_with(mark); };
  using namespace std::string_view_literals;
  if (starts("\xFF\xFE\0\0"sv) || starts("\0\0\xFE\xFF"sv)) return "UTF-32";
  if (starts("\xFF\xFE"sv) || starts("\xFE\xFF"sv)) return "UTF-16";
  return std::nullopt;
}

std::optional<std::string> charset_of(std::string_view body,
                                      const std::optional<std::string>& content_type) {
  if (content_type) {
    const std::string_view header = *content_type;
    const std::size_t semicolon = header.find(';');
    if (semicolon != std::string_view::npos) {
      if (auto charset = charset_parameter(header.substr(semicolon + 1))) return charset;
    }
    const std::string_view media_type = header.substr(0, semicolon);
    if (media_type.find("text") != std::string_view::npos) return "ISO-8859-1";
    if (media_type.find("application/json") != std::string_view::npos) return "UTF-8";
  }
  return guess_charset(body);
}

// UTF-8 is the default and what an unsupported name is read as; every other charset is built in.
std::string decode(std::string_view body, const std::optional<std::string>& charset) {
  if (charset) {
    if (auto text = decode_charset(*charset, body)) return *std::move(text);
  }
  return replace_invalid_utf8(body);
}

}  // namespace

std::string response_text(std::string_view body, const std::optional<std::string>& content_type) {
  return decode(body, charset_of(body, content_type));
}

}  // namespace marlune
