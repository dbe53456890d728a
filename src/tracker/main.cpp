// Entry point of the marlune service. Arguments are ignored; the service runs until it is
// killed, or ends with status 1 after one of its fatal messages.
#include <malloc.h>

#include <csignal>

#include "base/fatal.hpp"
#include "tracker/startup.hpp"

namespace {

// glibc raises its mmap threshold after the first large block is freed, and then keeps up to
// twice that much freed heap: one dump of many megabytes would stay resident for the rest of a
// run of months. A fixed threshold gives every large block back as soon as it is freed.
constexpr int kMmapThresholdBytes = 128 * 1024;

}  // namespace

int main() {
  mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  // Whatever reads standard output may go away; a line lost then must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    marlune::run_service();
  } catch (const marlune::FatalEnd&) {
    return 1;
  }
}
