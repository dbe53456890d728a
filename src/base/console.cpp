#include "base/console.hpp"

#include <cstdio>

namespace marlune {

namespace {

std::string& program_name() {
  static std::string name = "marlune";
  return name;
}

void write_line(std::FILE* stream, std::string_view prefix, std::string_view text) {
  const std::string line = std::string(prefix) + one_line(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::string one_line(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      escaped.push_back(c);
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\r') {
      escaped += "\\r";
    } else if (c == '\t') {
      escaped += "\\t";
    } else {
      constexpr const char* kHex = "0123456789abcdef";
      escaped += "\\x";
      escaped.push_back(kHex[byte >> 4]);
      escaped.push_back(kHex[byte & 0xF]);
    }
  }
  return escaped;
}

void say(std::string_view line) { write_line(stdout, "", line); }

void explain(std::string_view reason) { write_line(stderr, program_name() + ": ", reason); }

void name_program(std::string_view name) { program_name() = name; }

}  // namespace marlune
