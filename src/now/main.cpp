// Entry point of marlune-now, the module's companion program, for the user who fills the
// catalogue: one sample of what plays, taken by the service's own probe, and whether music.db
// has an entry with that display name, read by the service's own catalogue reader. It only
// looks: nothing is downloaded and no working directory is made. Status 0 once the probe ran,
// whatever it found; 1 when the dump failed; 2 for an unknown argument.
#include <optional>
#include <string>
#include <string_view>

#include "base/console.hpp"
#include "base/no_arguments.hpp"
#include "probe/now_playing.hpp"
#include "storage/catalogue.hpp"
#include "storage/locations.hpp"
#include "storage/working_directory.hpp"

namespace {

constexpr marlune::CompanionUsage kCompanion = {
    .name = "marlune-now",
    .usage = "usage: marlune-now",
    .help =
        "Prints what plays now, as the service sees it, and whether the catalogue music.db in the "
        "working directory has an entry with that display name.",
};

// The catalogue's answer for `description`, in the service's terms: the first entry whose
// display name equals it, as the loop's walk finds it.
std::string catalogue_verdict(const std::optional<std::string>& description) {
  const std::optional<std::string> path =
      marlune::existing_working_file_path(marlune::kCatalogueFileName);
  if (!path || !marlune::path_exists(*path)) return "missing";
  const marlune::CatalogueRead read = marlune::read_catalogue(*path);
  if (read.failure) return "not loaded: " + *read.failure;
  for (const marlune::CatalogueEntry& entry : read.entries) {
    if (description == marlune::full_name(entry)) return "has it: " + entry.listmusicname;
  }
  return "no entry with this display name";
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> status = marlune::exit_for_arguments(argc, argv, kCompanion)) {
    return *status;
  }
  marlune::ProbeFailureMemory memory;  // a failed dump says why, as the service does
  const marlune::MusicSample sample = marlune::get_music(memory, marlune::ProbeLimits{});
  if (sample.dump_failed) return 1;
  marlune::say("Playing: " + sample.description.value_or("nothing"));
  marlune::say("Catalogue: " + catalogue_verdict(sample.description));
  return 0;
}
