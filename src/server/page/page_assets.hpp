// The page's files (src/server/page), built into the binary: a generated source holds their
// bytes, so serving them reads no file at run time.
#pragma once

#include <span>
#include <string_view>

namespace marlune::server {

struct PageAsset {
  std::string_view path;          // as requested: "/", "/page.css", "/page.js"
  std::string_view content_type;  // with its charset
  std::string_view
      version;  // the start of its SHA-256, by which index.html names it; empty for "/"
  std::string_view body;
};

std::span<const PageAsset> page_assets();

}  // namespace marlune::server
