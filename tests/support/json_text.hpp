// JSON texts that tests write for their Python peers (the HTTP server's script, the dump
// generator's sessions): a string with its control characters escaped and other bytes kept, so
// that a test can hand on bytes that are not UTF-8 as they are.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace marlune::test {

inline std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace marlune::test
