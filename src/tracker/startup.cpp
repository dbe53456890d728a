#include "tracker/startup.hpp"

#include "base/console.hpp"
#include "base/fatal.hpp"
#include "storage/count_store.hpp"
#include "storage/locations.hpp"
#include "storage/working_directory.hpp"
#include "tracker/tracker_loop.hpp"

namespace marlune {

void run_service(const CatalogueSource& catalogue) {
  if (!path_exists(working_file_path(kKeyFileName))) {
    say("Key not exist");
    throw FatalEnd{};
  }
  create_count_store();
  run_tracker_loop(real_tracker_operations(catalogue));
}

}  // namespace marlune
