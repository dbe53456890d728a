#include "status/key_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/console.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace marlune {

namespace {

// The file's whole bytes, or why they could not be read: a read error, or more than
// kKeySizeLimit.
Result<std::string> read_at_most_the_limit(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      if (static_cast<std::size_t>(got) > kKeySizeLimit - bytes.size()) {
        return failed_with<std::string>("longer than " + std::to_string(kKeySizeLimit) + " bytes");
      }
      bytes.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return {std::move(bytes), std::string()};
    } else if (errno != EINTR) {
      return failed_with<std::string>(std::strerror(errno));
    }
  }
}

// Why the key could not be read, on standard error; the key itself is never part of it.
std::optional<std::string> key_failure(const std::string& path, std::string_view reason) {
  explain("Could not read the key from " + path + ": " + std::string(reason));
  return std::nullopt;
}

}  // namespace

std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::optional<std::string> read_key_file(const std::string& path) {
  const Result<UniqueFd> file = open_regular_file(path, O_RDONLY);
  if (!file.value) return key_failure(path, file.failure);
  const Result<std::string> read = read_at_most_the_limit(file.value->get());
  if (!read.value) return key_failure(path, read.failure);
  if (!is_valid_utf8(*read.value)) return key_failure(path, "not valid UTF-8");
  return normalize_line_ends(*read.value);
}

}  // namespace marlune
