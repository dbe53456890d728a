#include "storage/working_directory.hpp"

#include <sys/stat.h>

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

}  // namespace

bool path_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string get_working_directory() {
  for (const std::string_view parent : kWorkingDirectoryParents) {
    std::string candidate = candidate_under(parent);
    if (path_exists(candidate)) return candidate;
  }
  say("Path not found.");
  for (const std::string_view parent : kWorkingDirectoryParents) {
    if (!path_exists(std::string(parent))) continue;
    std::string candidate = candidate_under(parent);
    if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
  }
  say("Path not found and could not be created.");
  throw NoWorkingDirectory{};
}

std::string working_file_path(std::string_view file_name) {
  std::string path = get_working_directory();
  path += '/';
  path += file_name;
  return path;
}

}  // namespace marlune
