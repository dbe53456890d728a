// The play tracker loop: what the service does for the rest of its run after start-up.
#pragma once

namespace marlune {

[[noreturn]] void run_tracker_loop();

}  // namespace marlune
