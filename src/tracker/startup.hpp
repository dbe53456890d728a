// The service's start-up: find the working directory, insist on key.txt, make sure count.db
// exists, then hand over to the play tracker loop for good.
#pragma once

#include "storage/catalogue_source.hpp"

namespace marlune {

// Never returns while the service runs; a missing music.db comes from `catalogue`. Throws a
// FatalEnd, after its message, when there is no working directory or no key.txt in it.
[[noreturn]] void run_service(const CatalogueSource& catalogue);

}  // namespace marlune
