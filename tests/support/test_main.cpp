// The main of every test binary: GoogleTest's own, except that a run in which no test failed but
// some test was skipped ends with MARLUNE_SKIPPED_EXIT_STATUS, so that ctest shows the binary as
// skipped rather than passed. A failure always wins.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (status == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0) {
    return MARLUNE_SKIPPED_EXIT_STATUS;
  }
  return status;
}
