// What the fuzz targets share: a check that stops the run with a message libFuzzer keeps beside
// the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace marlune::fuzz {

inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace marlune::fuzz
