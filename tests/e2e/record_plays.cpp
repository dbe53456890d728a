// Records plays of the song named by its argument back to back, through the service's own
// record_play, printing "recorded" after each commit, until it is killed or a record fails.
// The kill test stops it at random moments of a record.
#include <cstdio>

#include "storage/count_store.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  for (;;) {
    if (!marlune::record_play(argv[1])) return 1;
    std::puts("recorded");
    std::fflush(stdout);
  }
}
