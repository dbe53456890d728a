// The answer decoder over any body and Content-Type: it never fails, its text is valid UTF-8
// whose count of code points is the number of characters it decodes to, and where the charset
// is known from the header alone the count follows from the body: one per byte for ISO-8859-1,
// one per character or per ill-formed sequence for UTF-8. A built-in charset decodes alike under
// every spelling of its name (letter case, "-" and "_").
//
// Input: one byte choosing the header's form, then the header's variable part up to a line
// feed (for a built-in charset, two bytes that pick its name), then the body.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "status/charsets.hpp"
#include "status/response_text.hpp"

namespace {

using marlune::fuzz::check;

enum class HeaderForm { kNone, kPlainText, kJson, kCharsetParameter, kWhole, kBuiltIn, kCount };

// The number of steps that decoding `bytes` with replacement takes: one per character.
std::size_t utf8_steps(std::string_view bytes) {
  std::size_t steps = 0;
  while (!bytes.empty()) {
    bytes.remove_prefix(marlune::decode_utf8_step(bytes).length);
    ++steps;
  }
  return steps;
}

// The built-in charset that the first two bytes of `variable` pick.
std::string built_in_name(std::string_view variable) {
  static const std::vector<std::string_view> names = marlune::charset_names();
  std::size_t pick = 0;
  for (const char byte : variable.substr(0, 2)) pick = pick << 8 | static_cast<unsigned char>(byte);
  return std::string(names[pick % names.size()]);
}

// The same name in lower case, with "-" and "_" swapped.
std::string respelled(std::string name) {
  for (char& c : name) c = c == '-' ? '_' : c == '_' ? '-' : marlune::ascii_lower(c);
  return name;
}

std::optional<std::string> header_of(HeaderForm form, std::string_view variable) {
  switch (form) {
    case HeaderForm::kNone:
    case HeaderForm::kCount:
      return std::nullopt;
    case HeaderForm::kPlainText:
      return "text/plain";
    case HeaderForm::kJson:
      return "application/json";
    case HeaderForm::kCharsetParameter:
      return "text/plain; charset=" + std::string(variable);
    case HeaderForm::kWhole:
      return std::string(variable);
    case HeaderForm::kBuiltIn:
      return "text/plain; charset=" + built_in_name(variable);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto form = static_cast<HeaderForm>(data[0] % static_cast<int>(HeaderForm::kCount));
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t line_end = rest.find('\n');
  const std::string_view variable = rest.substr(0, line_end);
  const std::string_view body =
      line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 1);

  const std::string text = marlune::response_text(body, header_of(form, variable));
  check(marlune::is_valid_utf8(text), "the text is not valid UTF-8");
  const std::size_t count = marlune::count_code_points(text);
  check(count == utf8_steps(text), "the count of code points disagrees with the text");
  if (form == HeaderForm::kPlainText) check(count == body.size(), "ISO-8859-1: not one per byte");
  if (form == HeaderForm::kJson) {
    check(count == utf8_steps(body), "UTF-8: not one per character or ill-formed sequence");
    if (marlune::is_valid_utf8(body)) check(text == body, "UTF-8: a valid body was changed");
  }
  if (form == HeaderForm::kBuiltIn) {
    const std::string other = "text/plain; charset=" + respelled(built_in_name(variable));
    check(marlune::response_text(body, other) == text, "a spelling of the name decodes otherwise");
  }
  return 0;
}
