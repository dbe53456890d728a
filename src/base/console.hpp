// The service's two output channels. Standard output carries the progress messages, one line
// each; standard error carries why an operation failed, for the user's log. Every line is
// flushed as it is written, so that a log file or a pipe sees it at once, and nothing written
// can start a line of its own: control characters are escaped. A sink may take the lines instead.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace marlune {

// `text` with every control character (below U+0020, and DEL) written as an escape: "\n", "\r",
// "\t" or "\xNN". Everything else, UTF-8 included, is kept.
std::string one_line(std::string_view text);

// Writes one_line(`line`) and a line feed to standard output and flushes.
void say(std::string_view line);

// Writes the program's name, ": ", one_line(`reason`) and a line feed to standard error. A
// reason never holds the key, a verification code or a URL's user-info.
void explain(std::string_view reason);

// Makes `name` the program's name in explain()'s lines from now on: "marlune" unless a companion
// program names itself, first thing in its main.
void name_program(std::string_view name);

enum class ConsoleStream { kOutput, kError };

// Takes each finished line of say and explain, exactly as it would be written to its stream
// (prefix and line feed included).
using ConsoleSink = std::function<void(ConsoleStream stream, std::string_view line)>;

// From now on say and explain hand their lines to `sink`, or write them to the streams again
// when it is empty; gives back the sink it replaces. Tests read a unit's output from it.
ConsoleSink set_console_sink(ConsoleSink sink);

}  // namespace marlune
