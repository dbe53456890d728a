// Files and directories for tests that run inside tests/sandbox.sh. The Android roots are real
// absolute paths there; these helpers refuse to run anywhere else, so that no test can touch
// the machine's own root.
#pragma once

#include <chrono>
#include <string>

namespace marlune::test {

// Fails the test run at once when not inside the sandbox.
void require_sandbox();

// Removes /sdcard, /storage, /data, /mnt and /cache with everything under them.
void reset_android_roots();

void make_directories(const std::string& path);
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool exists(const std::string& path);

// Mounts a tmpfs of `size` (a mount option such as "64k") at `path`, made first; false when the
// sandbox gives no right to mount. The caller unmounts it (umount2 with MNT_DETACH).
bool mount_small_tmpfs(const std::string& path, const std::string& size);

// Waits until the file at `path` reads `expected` (a process writes it after something the test
// saw, such as the line printed before it); gives what it read last once `limit` has passed.
std::string read_file_once_it_is(const std::string& path, const std::string& expected,
                                 std::chrono::milliseconds limit);

}  // namespace marlune::test
