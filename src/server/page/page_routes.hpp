// The answers that present the server to people: the page at "/" with its style sheet and
// script, and each user's "now playing" badge at /badge/NAME.svg. Every answer carries a
// Content-Security-Policy that allows no inline script, nosniff, and its own Cache-Control.
#pragma once

#include <optional>
#include <string_view>

#include "server/http_message.hpp"
#include "server/server_state.hpp"

namespace marlune::server {

// The user a badge's path names, or none when `path` is no badge of a valid user name.
std::optional<std::string_view> badge_user(std::string_view path);

// The answer when `path` (the target without its query) is the page's or a badge's; none for
// any other path.
std::optional<HttpReply> answer_page(ServerState& state, const HttpRequest& request,
                                     std::string_view path, std::string_view query);

}  // namespace marlune::server
