// What the tests of hostile files on shared storage measure of the running service: its peak
// resident memory and how long its loop was held, each against a fixed and generous figure.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/eventually.hpp"  // wait_until, for the waits on what the service wrote
#include "support/service_run.hpp"

namespace marlune::test {

// Far below what the files used to cost (1.1-1.5 GB) and far above the service's few MiB.
inline constexpr long kMostPeakRssKib = 64L * 1024;
// A cycle's pause and samples, a walk stopped at its deadline, and room for a slow machine.
inline constexpr std::chrono::seconds kMostHeld{60};

// Fails the test when the service's peak memory passed kMostPeakRssKib; nothing is checked
// under the sanitizers, whose shadow memory is most of what they map.
void expect_small_peak_rss(const RunningService& service);

// The lines of standard error written so far that hold `text`.
int errors_holding(const RunningService& service, const std::string& text);

// music.db made by `statements` put in place by a rename.
void replace_catalogue(const std::vector<std::string>& statements);

}  // namespace marlune::test
