#include "status/response_text.hpp"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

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

std::string decode_latin1(std::string_view body) {
  std::string text;
  text.reserve(body.size() * 2);
  for (const char byte : body) append_utf8(text, static_cast<unsigned char>(byte));
  return text;
}

// The name without letter case, "-" and "_", as the common aliases of a charset differ.
std::string canonical_name(std::string_view name) {
  std::string canonical;
  for (const char c : name) {
    if (c != '-' && c != '_') canonical.push_back(ascii_lower(c));
  }
  return canonical;
}

// A charset name is an HTTP token; anything else (iconv's "//" suffixes among them) is refused.
bool is_token(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

struct IconvCloser {
  void operator()(void* descriptor) const { ::iconv_close(static_cast<iconv_t>(descriptor)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

IconvHandle open_decoder(std::string_view charset) {
  if (!is_token(charset)) return nullptr;
  const iconv_t descriptor = ::iconv_open("UTF-8", std::string(charset).c_str());
  // (iconv_t)-1 is iconv_open's documented failure value.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  if (descriptor == reinterpret_cast<iconv_t>(-1)) return nullptr;
  return IconvHandle(descriptor);
}

// Decodes through iconv; each byte it cannot convert, and a sequence cut short at the end,
// becomes one U+FFFD.
std::string decode_with_iconv(void* decoder, std::string_view body) {
  const auto descriptor = static_cast<iconv_t>(decoder);
  std::string text;
  char buffer[4096];
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  for (;;) {
    char* out = buffer;
    std::size_t out_left = sizeof buffer;
    const bool finishing = in_left == 0;
    const std::size_t result = finishing ? ::iconv(descriptor, nullptr, nullptr, &out, &out_left)
                                         : ::iconv(descriptor, &in, &in_left, &out, &out_left);
    const int error = errno;
    text.append(buffer, static_cast<std::size_t>(out - buffer));
    if (result != static_cast<std::size_t>(-1)) {
      if (finishing) return text;
      continue;
    }
    if (error == E2BIG) continue;
    append_utf8(text, kReplacementCharacter);
    if (error == EILSEQ) {
      ++in;
      --in_left;
    } else {
      in_left = 0;  // EINVAL: an incomplete sequence at the end of the body
    }
  }
}

std::string decode(std::string_view body, const std::optional<std::string>& charset) {
  if (!charset) return replace_invalid_utf8(body);
  const std::string name = canonical_name(*charset);
  if (name == "utf8") return replace_invalid_utf8(body);
  if (name == "iso88591" || name == "latin1") return decode_latin1(body);
  const IconvHandle decoder = open_decoder(*charset);
  if (!decoder) return replace_invalid_utf8(body);
  // glibc's iconv lets sequences through that are not UTF-8 (five-byte forms, values above
  // U+10FFFF) when it reads the name as UTF-8 or UCS-4, so its output is checked like a body.
  return replace_invalid_utf8(decode_with_iconv(decoder.get(), body));
}

}  // namespace

std::string response_text(std::string_view body, const std::optional<std::string>& content_type) {
  return decode(body, charset_of(body, content_type));
}

}  // namespace marlune
