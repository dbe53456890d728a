#include "status/key_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/console.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace marlune {

namespace {

// The file's bytes, or why they could not be read: a read error, or more than kKeySizeLimit.
struct ReadBytes {
  std::string bytes;
  std::string failure;  // empty when `bytes` is the whole file
};

ReadBytes read_at_most_the_limit(int fd) {
  ReadBytes read;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      if (static_cast<std::size_t>(got) > kKeySizeLimit - read.bytes.size()) {
        return {{}, "longer than " + std::to_string(kKeySizeLimit) + " bytes"};
      }
      read.bytes.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return read;
    } else if (errno != EINTR) {
      return {{}, std::strerror(errno)};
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
  const OpenedFile file = open_regular_file(path, O_RDONLY);
  if (!file.fd.valid()) return key_failure(path, file.failure);
  const ReadBytes read = read_at_most_the_limit(file.fd.get());
  if (!read.failure.empty()) return key_failure(path, read.failure);
  if (!is_valid_utf8(read.bytes)) return key_failure(path, "not valid UTF-8");
  return normalize_line_ends(read.bytes);
}

}  // namespace marlune
