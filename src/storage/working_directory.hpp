// Finds, or makes, the one directory on shared storage that holds the service's files. Nothing
// is remembered: every use resolves it afresh, so a directory removed while the service runs is
// made again at the next use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// path_exists, the existence test of every candidate, which the callers that look before they
// use a working file take from here.
#include "base/unique_fd.hpp"

namespace marlune {

// The first candidate working directory that exists; when none does, prints "Path not found."
// and creates one under the first candidate parent that takes it. When that fails too, prints
// "Path not found and could not be created.", explains on standard error why each candidate
// could not be made, and throws NoWorkingDirectory.
std::string get_working_directory();

// The path of `file_name` in the working directory, resolved now.
std::string working_file_path(std::string_view file_name);

// The path of `file_name` in the first candidate working directory that exists, without making
// anything or printing; none when no candidate exists. For the companions, which only look.
std::optional<std::string> existing_working_file_path(std::string_view file_name);

}  // namespace marlune
