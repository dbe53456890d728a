// The JSON writer over any member values: it refuses exactly the texts that are not UTF-8 and
// the numbers JSON cannot hold; otherwise its output is printable ASCII in the one fixed form,
// and a strict reader of that form, which also insists on the shortest escape of each
// character, gives back every value exactly.
//
// Input: one byte choosing the third value's type, eight bytes of number for it, then the texts
// of the other members separated by 0xFF (a byte that never occurs in UTF-8).
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "status/json_writer.hpp"

namespace {

using marlune::JsonValue;
using marlune::fuzz::check;

// A reader of exactly the writer's form; every method gives false on the first deviation.
struct StrictReader {
  std::string_view in;

  bool take(std::string_view token) {
    if (!in.starts_with(token)) return false;
    in.remove_prefix(token.size());
    return true;
  }

  std::optional<char32_t> hex4() {
    if (in.size() < 4) return std::nullopt;
    char32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = in[i];
      const bool digit = c >= '0' && c <= '9';
      if (!digit && !(c >= 'a' && c <= 'f')) return std::nullopt;  // lower case only
      unit = unit * 16 + static_cast<char32_t>(digit ? c - '0' : c - 'a' + 10);
    }
    in.remove_prefix(4);
    return unit;
  }

  // One \uXXXX escape, or a surrogate pair of them, that no shorter form could have written.
  std::optional<char32_t> unicode_escape() {
    const std::optional<char32_t> unit = hex4();
    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return std::nullopt;
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      if (!take("\\u")) return std::nullopt;
      const std::optional<char32_t> low = hex4();
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
      return 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
    }
    const bool has_short_form = (*unit >= 0x20 && *unit <= 0x7E) || *unit == '\b' ||
                                *unit == '\f' || *unit == '\n' || *unit == '\r' || *unit == '\t';
    if (has_short_form) return std::nullopt;
    return unit;
  }

  std::optional<std::string> string() {
    if (!take("\"")) return std::nullopt;
    std::string text;
    for (;;) {
      if (in.empty()) return std::nullopt;
      const char c = in.front();
      in.remove_prefix(1);
      if (c == '"') return text;
      if (c < 0x20 || c > 0x7E) return std::nullopt;
      if (c != '\\') {
        text.push_back(c);
        continue;
      }
      if (in.empty()) return std::nullopt;
      const char escape = in.front();
      in.remove_prefix(1);
      const std::string_view simple = "\"\\bfnrt";
      const std::string_view meaning = "\"\\\b\f\n\r\t";
      if (const std::size_t at = simple.find(escape); at != std::string_view::npos) {
        text.push_back(meaning[at]);
      } else if (escape != 'u') {
        return std::nullopt;  // "\/" and the rest are never written
      } else if (const std::optional<char32_t> code_point = unicode_escape()) {
        marlune::append_utf8(text, *code_point);
      } else {
        return std::nullopt;
      }
    }
  }

  // The value's text up to the next ", " or "}", read back as the type `expected` holds.
  std::optional<JsonValue> value(const JsonValue& expected) {
    if (std::holds_alternative<std::string>(expected)) {
      std::optional<std::string> text = string();
      if (!text) return std::nullopt;
      return JsonValue{std::move(*text)};
    }
    const std::size_t end = in.find_first_of(",}");
    const std::string_view token = in.substr(0, end);
    in.remove_prefix(token.size());
    if (std::holds_alternative<std::monostate>(expected)) {
      if (token != "null") return std::nullopt;
      return JsonValue{};
    }
    if (std::holds_alternative<std::int64_t>(expected)) {
      std::int64_t number = 0;
      const auto read = std::from_chars(token.data(), token.data() + token.size(), number);
      if (read.ec != std::errc() || read.ptr != token.data() + token.size()) return std::nullopt;
      return JsonValue{number};
    }
    if (token.find_first_of(".e") == std::string_view::npos) return std::nullopt;
    double number = 0;
    const auto read = std::from_chars(token.data(), token.data() + token.size(), number);
    if (read.ec != std::errc() || read.ptr != token.data() + token.size()) return std::nullopt;
    return JsonValue{number};
  }
};

bool writable(const JsonValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return marlune::is_valid_utf8(*text);
  if (const auto* number = std::get_if<double>(&value)) return std::isfinite(*number);
  return true;
}

bool same(const JsonValue& a, const JsonValue& b) {
  const auto* x = std::get_if<double>(&a);
  const auto* y = std::get_if<double>(&b);
  // Bit for bit, so that -0.0 must come back as -0.0.
  if (x != nullptr && y != nullptr) return std::memcmp(x, y, sizeof *x) == 0;
  return a == b;
}

JsonValue third_value(std::uint8_t kind, const std::uint8_t* number, std::string text) {
  std::int64_t integer = 0;
  double fraction = 0;
  std::memcpy(&integer, number, sizeof integer);
  std::memcpy(&fraction, number, sizeof fraction);
  switch (kind % 4) {
    case 0:
      return JsonValue{};
    case 1:
      return JsonValue{integer};
    case 2:
      return JsonValue{fraction};
    default:
      return JsonValue{std::move(text)};
  }
}

std::vector<std::string> texts_of(std::string_view bytes, std::size_t count) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const std::size_t end = bytes.find('\xFF');
    texts.emplace_back(bytes.substr(0, end));
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
  }
  texts.emplace_back(bytes);
  return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  std::vector<std::string> texts =
      texts_of(std::string_view(reinterpret_cast<const char*>(data) + 9, size - 9), 4);
  const std::vector<std::string_view> names = {"music", "time", "videoid", "verificationcode"};
  const std::vector<JsonValue> values = {texts[0], texts[1],
                                         third_value(data[0], data + 1, texts[2]), texts[3]};

  const std::optional<std::string> json = marlune::write_json_object(
      {{names[0], values[0]}, {names[1], values[1]}, {names[2], values[2]}, {names[3], values[3]}});
  bool all_writable = true;
  for (const JsonValue& value : values) all_writable = all_writable && writable(value);
  check(json.has_value() == all_writable, "refused a writable value or wrote an unwritable one");
  if (!json) return 0;

  StrictReader reader{*json};
  check(reader.take("{"), "no opening brace");
  for (std::size_t i = 0; i < names.size(); ++i) {
    check(i == 0 || reader.take(", "), "members not separated by a comma and a blank");
    check(reader.string() == std::string(names[i]), "a member name was not given back");
    check(reader.take(": "), "a name not followed by a colon and a blank");
    const std::optional<JsonValue> value = reader.value(values[i]);
    check(value && same(*value, values[i]), "a value was not given back exactly");
  }
  check(reader.take("}") && reader.in.empty(), "something follows the members");
  return 0;
}
