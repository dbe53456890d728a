#include "status/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "base/utf8.hpp"
#include "net/wire.hpp"

namespace marlune {

namespace {

void append_unicode_escape(std::string& out, char32_t unit) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(unit >> shift) & 0xF]);
}

void append_escaped(std::string& out, char32_t code_point) {
  switch (code_point) {
    case U'"':
      out += "\\\"";
      return;
    case U'\\':
      out += "\\\\";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (code_point >= 0x20 && code_point <= 0x7E) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point <= 0xFFFF) {
    append_unicode_escape(out, code_point);
  } else {
    const char32_t offset = code_point - 0x10000;
    append_unicode_escape(out, 0xD800 + (offset >> 10));
    append_unicode_escape(out, 0xDC00 + (offset & 0x3FF));
  }
}

bool append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    const Utf8Step step = decode_utf8_step(text);
    if (!step.valid) return false;
    append_escaped(out, step.code_point);
    text.remove_prefix(step.length);
  }
  out.push_back('"');
  return true;
}

// The shortest text that reads back as the same double, with ".0" added to an integral value so
// that it stays a fractional number for the reader.
bool append_double(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  char buffer[32];
  const std::to_chars_result written = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view digits(buffer, written.ptr);
  out += digits;
  if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
  return true;
}

bool append_value(std::string& out, const JsonValue& value) {
  if (std::holds_alternative<std::monostate>(value)) {
    out += "null";
    return true;
  }
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    out += std::to_string(*number);
    return true;
  }
  if (const auto* number = std::get_if<double>(&value)) return append_double(out, *number);
  return append_string(out, std::get<std::string>(value));
}

}  // namespace

std::optional<std::string> write_json_object(std::initializer_list<JsonMember> members) {
  std::string out = "{";
  for (const JsonMember& member : members) {
    if (out.size() > 1) out += ", ";
    if (!append_string(out, member.name)) return std::nullopt;
    out += ": ";
    if (!append_value(out, member.value)) return std::nullopt;
  }
  out.push_back('}');
  return out;
}

std::optional<std::string> write_status_report(const StatusReport& report) {
  return write_json_object({
      {wire::kMusic, report.music},
      {wire::kTime, std::to_string(report.time)},
      {wire::kVideoId, report.videoid},
      {wire::kVerificationCode, report.verificationcode},
      {wire::kResetStatus, report.resetstatus},
  });
}

}  // namespace marlune
