// Owns one file descriptor and closes it when it goes out of scope, and opens the files that
// other apps may replace (shared storage, the root framework's log) as regular files only, so
// that a named pipe, a device or a socket put in their place can never block or feed the service;
// and the one existence test of a path.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/result.hpp"

namespace marlune {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// True when the file system reports an object of any kind at `path`, following symbolic links.
// A path that cannot be examined counts as absent.
inline bool path_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// "not a regular file but a named pipe", and so on for every other kind of file.
inline std::string not_a_regular_file(mode_t mode) {
  const char* kind = S_ISDIR(mode)    ? "a directory"
                     : S_ISFIFO(mode) ? "a named pipe"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "of another kind";
  return std::string("not a regular file but ") + kind;
}

// Opens `path` (symbolic links followed) with `flags` and, for a file it creates, `mode`, when
// it is a regular file; anything else is refused before it is opened. The open itself never
// blocks or takes a controlling terminal, and what is opened is checked again, so a file
// swapped in between is refused too. The failure is errno's text or the kind of file found.
inline Result<UniqueFd> open_regular_file(const std::string& path, int flags, mode_t mode = 0) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    return failed_with<UniqueFd>(not_a_regular_file(info.st_mode));
  }
  UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd.valid()) return failed_with<UniqueFd>(std::strerror(errno));
  if (::fstat(fd.get(), &info) != 0) return failed_with<UniqueFd>(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return failed_with<UniqueFd>(not_a_regular_file(info.st_mode));
  // Reads and writes of the regular file then block as usual, also on storage served by FUSE.
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    return failed_with<UniqueFd>(std::strerror(errno));
  }
  return {std::move(fd), std::string()};
}

}  // namespace marlune
