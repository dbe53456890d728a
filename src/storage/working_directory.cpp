#include "storage/working_directory.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/console.hpp"
#include "base/fatal.hpp"
#include "storage/locations.hpp"

namespace marlune {

namespace {

std::string candidate_under(std::string_view parent) {
  std::string path(parent);
  path += '/';
  path += kWorkingDirectoryName;
  return path;
}

// Why the working directory under `parent` could not be made, or empty once it is made.
std::string creation_failure(const std::string& parent, const std::string& candidate) {
  struct stat info {};
  if (::stat(parent.c_str(), &info) != 0) return parent + ": " + std::strerror(errno);
  if (::mkdir(candidate.c_str(), 0777) != 0) return std::strerror(errno);
  return std::string();
}

}  // namespace

std::string get_working_directory() {
  for (const std::string_view parent : kWorkingDirectoryParents) {
    std::string candidate = candidate_under(parent);
    if (path_exists(candidate)) return candidate;
  }
  say("Path not found.");
  std::string failures;
  for (const std::string_view parent : kWorkingDirectoryParents) {
    std::string candidate = candidate_under(parent);
    const std::string failure = creation_failure(std::string(parent), candidate);
    if (failure.empty()) return candidate;
    if (!failures.empty()) failures += "; ";
    failures += candidate;
    failures += ": ";
    failures += failure;
  }
  say("Path not found and could not be created.");
  explain("No working directory could be found or made: " + failures);
  throw NoWorkingDirectory{};
}

std::optional<std::string> existing_working_file_path(std::string_view file_name) {
  for (const std::string_view parent : kWorkingDirectoryParents) {
    std::string directory = candidate_under(parent);
    if (path_exists(directory)) return directory + '/' + std::string(file_name);
  }
  return std::nullopt;
}

std::string working_file_path(std::string_view file_name) {
  std::string path = get_working_directory();
  path += '/';
  path += file_name;
  return path;
}

}  // namespace marlune
