// Entry point of marlune-refresh, the module's companion program: downloads the catalogue again
// through the service's own download (its temporary file, SQLite header check and bounds), loads
// the new file with the service's catalogue reader, and only then renames it onto music.db; any
// failure leaves the old file as it was. One line says which. It makes no working directory. It
// downloads from where the service would (the build's catalogue choice, given here; MSSERVER
// for the status server, which the module passes from server.txt).
// Status 0 once refreshed, 1 when not, 2 for an unknown argument.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/console.hpp"
#include "base/no_arguments.hpp"
#include "storage/catalogue.hpp"
#include "storage/catalogue_download.hpp"
#include "storage/catalogue_source.hpp"
#include "storage/locations.hpp"
#include "storage/working_directory.hpp"

namespace {

constexpr marlune::CompanionUsage kCompanion = {
    .name = "marlune-refresh",
    .usage = "usage: marlune-refresh",
    .help =
        "Downloads the catalogue music.db again and puts it in place of the old one only when the "
        "new file is a catalogue the service can load.",
};

int not_refreshed(const std::string& reason) {
  marlune::say("Catalogue not refreshed: " + reason);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> status = marlune::exit_for_arguments(argc, argv, kCompanion)) {
    return *status;
  }
  const std::optional<std::string> path =
      marlune::existing_working_file_path(marlune::kCatalogueFileName);
  if (!path) {
    return not_refreshed(
        "there is no working directory marlune on shared storage (the service "
        "makes it at its first start)");
  }
  const marlune::CatalogueSource source = {marlune::CatalogueKind::MARLUNE_CATALOGUE_KIND,
                                           MARLUNE_CATALOGUE_HOST};
  const marlune::Result<std::string> url = marlune::catalogue_url_now(source);
  if (!url.value) return not_refreshed(url.failure);
  std::size_t songs = 0;
  const marlune::DownloadCheck loads =
      [&songs](const std::string& downloaded) -> std::optional<std::string> {
    const marlune::CatalogueRead read = marlune::read_catalogue(downloaded);
    if (read.failure) return "the new file cannot be loaded: " + *read.failure;
    songs = read.entries.size();
    return std::nullopt;
  };
  if (const std::optional<std::string> failure = marlune::download_checked_catalogue(
          *url.value, *path, marlune::catalogue_http_settings(), loads)) {
    return not_refreshed(*failure);
  }
  marlune::say("Catalogue refreshed: " + std::to_string(songs) + " songs");
  return 0;
}
