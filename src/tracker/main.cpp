// Entry point of the marlune service. Arguments are ignored; the service runs until it is
// killed, or ends with status 1 after one of its fatal messages. The build's catalogue choice
// (MARLUNE_CATALOGUE_KIND, MARLUNE_CATALOGUE_HOST) is given here and handed down.
#include <malloc.h>

#include <csignal>

#include "base/fatal.hpp"
#include "base/limits.hpp"
#include "storage/catalogue_source.hpp"
#include "tracker/startup.hpp"

int main() {
  const marlune::CatalogueSource source = {marlune::CatalogueKind::MARLUNE_CATALOGUE_KIND,
                                           MARLUNE_CATALOGUE_HOST};
  mallopt(M_MMAP_THRESHOLD, marlune::kMmapThresholdBytes);  // see base/limits.hpp
  // Whatever reads standard output may go away; a line lost then must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    marlune::run_service(source);
  } catch (const marlune::FatalEnd&) {
    return 1;
  }
}
