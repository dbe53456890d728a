// What the service's units print while a test runs: say's and explain's lines, taken from the
// console's sink instead of the process's streams, so that a test reads exactly what a unit
// wrote and nothing its children wrote.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/console.hpp"

namespace marlune::test {

// Takes the lines for as long as it lives, then hands the streams back to the sink before it.
class ConsoleCapture {
 public:
  ConsoleCapture()
      : previous_(set_console_sink([this](ConsoleStream stream, std::string_view line) {
          (stream == ConsoleStream::kOutput ? printed_ : explained_) += line;
        })) {}
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  ~ConsoleCapture() { set_console_sink(std::move(previous_)); }

  // Standard output's lines since the last call, each with its line feed.
  std::string printed() { return std::exchange(printed_, {}); }
  // Standard error's lines since the last call, each with its line feed.
  std::string explained() { return std::exchange(explained_, {}); }

 private:
  ConsoleSink previous_;
  std::string printed_;
  std::string explained_;
};

}  // namespace marlune::test
