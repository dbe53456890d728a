// Where a missing music.db is downloaded from, as the build chose: the status server the service
// reports to (MSSERVER), a publisher's host named by the build, or nowhere, when music.db is put
// in place by hand. The entry points hand the build's choice down as a CatalogueSource; the
// library reads no build setting of its own, so one library serves every choice.
#pragma once

#include <optional>
#include <string>

#include "base/result.hpp"

namespace marlune {

enum class CatalogueKind {
  kStatusServer,  // MSSERVER + /assets/marlune/music.db, over https only
  kHost,          // https:// + host + /assets/marlune/music.db
  kByHand,        // no download is tried
};

struct CatalogueSource {
  CatalogueKind kind = CatalogueKind::kStatusServer;
  std::string host;  // kHost only: a host name or address, with an optional ":port"
};

// The download's URL for `source`, given MSSERVER's value (none when it is unset), which only
// kStatusServer reads and appends the path to as it is; or none, with the reason there is no
// download, one line that never shows MSSERVER's value: unset, not an absolute http or https URL,
// plain http, or a by-hand build. Pure.
Result<std::string> catalogue_url(const CatalogueSource& source,
                                  const std::optional<std::string>& status_server);

// catalogue_url with MSSERVER as it is now.
Result<std::string> catalogue_url_now(const CatalogueSource& source);

}  // namespace marlune
