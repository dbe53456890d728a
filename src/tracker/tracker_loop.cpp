#include "tracker/tracker_loop.hpp"

#include <unistd.h>

namespace marlune {

// Stand-in until the loop samples the media session: the service idles until it is killed.
void run_tracker_loop() {
  for (;;) ::pause();
}

}  // namespace marlune
