#include "server/page/page_routes.hpp"

#include <memory>
#include <string>
#include <vector>

#include "server/page/badge.hpp"
#include "server/page/page_assets.hpp"
#include "server/user_name.hpp"

namespace marlune::server {

namespace {

constexpr std::string_view kBadgePrefix = "/badge/";
constexpr std::string_view kBadgeSuffix = ".svg";

// The page loads its own files and JSON alone; no inline script or style, no frames, no forms,
// and the DOM refuses markup from strings (Trusted Types), so data only ever enters as text.
constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'; require-trusted-types-for 'script'; trusted-types 'none'";
// A badge is an image for other sites: nothing in it may run or load.
constexpr const char* kBadgePolicy = "default-src 'none'";
// The index is checked on every visit, so that a new server's page is seen at once; a file it
// names by version never changes; one asked for without that version is checked each time.
constexpr const char* kIndexCache = "no-cache";
constexpr const char* kVersionedCache = "public, max-age=31536000, immutable";
// A badge follows the plays within a minute, and spares the store a read per page view.
constexpr const char* kBadgeCache = "public, max-age=30";

HttpReply reply_of(Endpoint endpoint, int status, std::string content_type,
                   std::shared_ptr<const std::string> body, const char* policy) {
  HttpReply reply;
  reply.endpoint = endpoint;
  reply.status = status;
  reply.content_type = std::move(content_type);
  reply.body = std::move(body);
  reply.headers = {{"Content-Security-Policy", policy},
                   {"X-Content-Type-Options", "nosniff"},
                   {"Referrer-Policy", "no-referrer"}};
  return reply;
}

HttpReply refusal(Endpoint endpoint, int status, std::string text, const char* policy) {
  HttpReply reply = reply_of(endpoint, status, "text/plain; charset=utf-8",
                             std::make_shared<const std::string>(std::move(text)), policy);
  reply.headers.emplace_back("Cache-Control", "no-store");
  if (status == 405) reply.headers.emplace_back("Allow", "GET");
  return reply;
}

// The index of the asset at `path` in page_assets(), or none.
std::optional<std::size_t> asset_at(std::string_view path) {
  const std::span<const PageAsset> assets = page_assets();
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (assets[i].path == path) return i;
  }
  return std::nullopt;
}

// The body of the asset at `index`, made once and shared by every answer.
std::shared_ptr<const std::string> asset_body(std::size_t index) {
  static const std::vector<std::shared_ptr<const std::string>> bodies = [] {
    std::vector<std::shared_ptr<const std::string>> made;
    for (const PageAsset& asset : page_assets()) {
      made.push_back(std::make_shared<const std::string>(asset.body));
    }
    return made;
  }();
  return bodies[index];
}

HttpReply asset_reply(std::size_t index, std::string_view query) {
  const PageAsset& asset = page_assets()[index];
  HttpReply reply = reply_of(Endpoint::kPage, 200, std::string(asset.content_type),
                             asset_body(index), kPagePolicy);
  const bool versioned = !asset.version.empty() && query == "v=" + std::string(asset.version);
  reply.headers.emplace_back("Cache-Control", versioned ? kVersionedCache : kIndexCache);
  return reply;
}

HttpReply badge_reply(ServerState& state, std::string_view name) {
  const StoreResult<std::vector<NowPlaying>> user = state.store.now_playing(std::string(name));
  if (user.failure) {
    state.log(std::string("store failure at ") + endpoint_label(Endpoint::kBadge) + ": " +
              *user.failure);
    return refusal(Endpoint::kBadge, 503, "the store is unavailable", kBadgePolicy);
  }
  if (user.value.empty()) return refusal(Endpoint::kBadge, 404, "no such user", kBadgePolicy);
  const std::string svg =
      badge_svg(user.value.front(), state.clock(), state.settings.playing_window);
  HttpReply reply = reply_of(Endpoint::kBadge, 200, "image/svg+xml; charset=utf-8",
                             std::make_shared<const std::string>(svg), kBadgePolicy);
  reply.headers.emplace_back("Cache-Control", kBadgeCache);
  return reply;
}

}  // namespace

std::optional<std::string_view> badge_user(std::string_view path) {
  if (!path.starts_with(kBadgePrefix) || !path.ends_with(kBadgeSuffix)) return std::nullopt;
  path.remove_prefix(kBadgePrefix.size());
  path.remove_suffix(kBadgeSuffix.size());
  if (!is_user_name(path)) return std::nullopt;
  return path;
}

std::optional<HttpReply> answer_page(ServerState& state, const HttpRequest& request,
                                     std::string_view path, std::string_view query) {
  if (const std::optional<std::size_t> asset = asset_at(path)) {
    if (request.method != "GET")
      return refusal(Endpoint::kPage, 405, "method not allowed", kPagePolicy);
    return asset_reply(*asset, query);
  }
  if (!path.starts_with(kBadgePrefix)) return std::nullopt;
  if (request.method != "GET")
    return refusal(Endpoint::kBadge, 405, "method not allowed", kBadgePolicy);
  const std::optional<std::string_view> name = badge_user(path);
  if (!name) return refusal(Endpoint::kBadge, 404, "no such user", kBadgePolicy);
  return badge_reply(state, *name);
}

}  // namespace marlune::server
