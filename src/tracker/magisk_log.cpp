#include "tracker/magisk_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/console.hpp"
#include "base/unique_fd.hpp"
#include "storage/locations.hpp"

namespace marlune {

namespace {

constexpr mode_t kNewLogMode = 0644;

void report_failure(std::string_view reason) {
  explain("Could not append to " + std::string(kMagiskLogPath) + ": " + std::string(reason));
}

}  // namespace

void append_magisk_log_line(std::string_view line) {
  const Result<UniqueFd> log =
      open_regular_file(std::string(kMagiskLogPath), O_WRONLY | O_APPEND | O_CREAT, kNewLogMode);
  if (!log.value) {
    report_failure(log.failure);
    return;
  }
  std::string text(line);
  text += '\n';
  const ssize_t written = ::write(log.value->get(), text.data(), text.size());
  if (written < 0) {
    report_failure(std::strerror(errno));
  } else if (static_cast<size_t>(written) != text.size()) {
    report_failure("short write");
  }
}

}  // namespace marlune
