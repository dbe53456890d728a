#include "support/sandbox_fs.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/eventually.hpp"

namespace marlune::test {

namespace fs = std::filesystem;

void require_sandbox() {
  const char* marker = std::getenv("MARLUNE_SANDBOX");
  if (marker == nullptr || std::string(marker) != "1") {
    std::fprintf(stderr, "this test changes absolute paths; run it through tests/sandbox.sh\n");
    std::abort();
  }
}

void reset_android_roots() {
  require_sandbox();
  for (const char* root : {"/sdcard", "/storage", "/data", "/mnt", "/cache"}) {
    fs::remove_all(root);
  }
}

void make_directories(const std::string& path) {
  require_sandbox();
  fs::create_directories(path);
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ASSERT_TRUE(out) << "cannot write " << path;
  out << content;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_file_once_it_is(const std::string& path, const std::string& expected,
                                 std::chrono::milliseconds limit) {
  std::string content;
  wait_until(
      [&] {
        content = read_file(path);
        return content == expected;
      },
      limit);
  return content;
}

bool exists(const std::string& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

bool mount_small_tmpfs(const std::string& path, const std::string& size) {
  make_directories(path);
  const std::string options = "size=" + size;
  return ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

}  // namespace marlune::test
