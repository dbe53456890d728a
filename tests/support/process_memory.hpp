// The one reader of a process's peak resident memory for the tests that bound it: VmHWM in
// /proc/PID/status, the most the process has held resident at once since it started.
#pragma once

#include <sys/types.h>

#include <optional>

namespace marlune::test {

// VmHWM of `pid` in KiB; none when it cannot be read (the process has ended, or no such line).
std::optional<long> peak_rss_kib(pid_t pid);

}  // namespace marlune::test
