#include "storage/catalogue_source.hpp"

#include <string_view>

#include "net/status_server.hpp"
#include "net/wire.hpp"

namespace marlune {

namespace {

Result<std::string> from_status_server(const std::optional<std::string>& status_server) {
  Result<std::string> url = status_server_url(status_server, wire::kCataloguePath);
  if (url.value && !is_https_url(*url.value)) {
    return failed_with<std::string>(
        "the status server is plain http://, and the catalogue comes over https only; put "
        "music.db in place by hand");
  }
  return url;
}

}  // namespace

Result<std::string> catalogue_url(const CatalogueSource& source,
                                  const std::optional<std::string>& status_server) {
  switch (source.kind) {
    case CatalogueKind::kStatusServer:
      return from_status_server(status_server);
    case CatalogueKind::kHost:
      return {"https://" + source.host + wire::kCataloguePath, {}};
    case CatalogueKind::kByHand:
      break;
  }
  return failed_with<std::string>("this build takes music.db put in place by hand");
}

Result<std::string> catalogue_url_now(const CatalogueSource& source) {
  return catalogue_url(source, status_server_base());
}

}  // namespace marlune
