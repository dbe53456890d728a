#include "base/console.hpp"

#include <cstdio>
#include <utility>

namespace marlune {

namespace {

std::string& program_name() {
  static std::string name = "marlune";
  return name;
}

// The sink set last; empty while the lines go to the streams.
ConsoleSink& current_sink() {
  static ConsoleSink sink;
  return sink;
}

void write_line(ConsoleStream stream, std::string_view prefix, std::string_view text) {
  const std::string line = std::string(prefix) + one_line(text) + "\n";
  if (const ConsoleSink& sink = current_sink()) {
    sink(stream, line);
    return;
  }
  std::FILE* file = stream == ConsoleStream::kOutput ? stdout : stderr;
  std::fwrite(line.data(), 1, line.size(), file);
  std::fflush(file);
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

void say(std::string_view line) { write_line(ConsoleStream::kOutput, "", line); }

void explain(std::string_view reason) {
  write_line(ConsoleStream::kError, program_name() + ": ", reason);
}

void name_program(std::string_view name) { program_name() = name; }

ConsoleSink set_console_sink(ConsoleSink sink) {
  return std::exchange(current_sink(), std::move(sink));
}

}  // namespace marlune
