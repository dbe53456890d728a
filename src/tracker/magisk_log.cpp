#include "tracker/magisk_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/unique_fd.hpp"
#include "storage/locations.hpp"

namespace marlune {

namespace {

constexpr mode_t kNewLogMode = 0644;

void report_failure(const char* reason) {
  std::fprintf(stderr, "Could not append to %.*s: %s\n", static_cast<int>(kMagiskLogPath.size()),
               kMagiskLogPath.data(), reason);
}

}  // namespace

void append_magisk_log_line(std::string_view line) {
  const std::string path(kMagiskLogPath);
  const UniqueFd log(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kNewLogMode));
  if (!log.valid()) {
    report_failure(std::strerror(errno));
    return;
  }
  std::string text(line);
  text += '\n';
  const ssize_t written = ::write(log.get(), text.data(), text.size());
  if (written < 0) {
    report_failure(std::strerror(errno));
  } else if (static_cast<size_t>(written) != text.size()) {
    report_failure("short write");
  }
}

}  // namespace marlune
