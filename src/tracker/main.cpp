// Entry point of the marlune service. Arguments are ignored; the service runs until it is
// killed, or ends with status 1 after one of its fatal messages.
#include <malloc.h>

#include <csignal>

#include "base/fatal.hpp"
#include "base/limits.hpp"
#include "tracker/startup.hpp"

int main() {
  mallopt(M_MMAP_THRESHOLD, marlune::kMmapThresholdBytes);  // see base/limits.hpp
  // Whatever reads standard output may go away; a line lost then must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    marlune::run_service();
  } catch (const marlune::FatalEnd&) {
    return 1;
  }
}
