#include "support/process_memory.hpp"

#include <fstream>
#include <string>

namespace marlune::test {

std::optional<long> peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string field; status >> field;) {
    if (field != "VmHWM:") continue;
    long kib = 0;
    if (status >> kib) return kib;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace marlune::test
