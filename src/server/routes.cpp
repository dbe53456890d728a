#include "server/routes.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <optional>
#include <string_view>

#include "base/console.hpp"
#include "net/wire.hpp"
#include "server/page/page_routes.hpp"
#include "server/request_bodies.hpp"
#include "server/secrets.hpp"
#include "server/user_name.hpp"

namespace marlune::server {

namespace {

constexpr std::string_view kUserPrefix = "/api/users/";
// The answer to a refused key, whatever the reason: the phone judges this text alone.
constexpr std::string_view kRefusedKey = "0";
constexpr std::int64_t kDefaultHistory = 50;
constexpr std::int64_t kDefaultTop = 10;
constexpr std::int64_t kMostRows = 500;

HttpReply text_reply(Endpoint endpoint, int status, std::string_view text) {
  HttpReply reply;
  reply.endpoint = endpoint;
  reply.status = status;
  reply.body = std::make_shared<const std::string>(text);
  return reply;
}

HttpReply json_reply(const boost::json::value& value) {
  HttpReply reply = text_reply(Endpoint::kApi, 200, boost::json::serialize(value));
  reply.content_type = "application/json; charset=utf-8";
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

HttpReply store_unavailable(ServerState& state, Endpoint endpoint, const std::string& reason,
                            std::string_view text = "the store is unavailable") {
  state.log(std::string("store failure at ") + endpoint_label(endpoint) + ": " + reason);
  return text_reply(endpoint, 503, text);
}

HttpReply method_not_allowed(Endpoint endpoint, const char* allowed) {
  HttpReply reply = text_reply(endpoint, 405, "method not allowed");
  reply.headers.emplace_back("Allow", allowed);
  return reply;
}

// --- The phones' exchanges ---

HttpReply too_many_verifications(ServerState& state) {
  ++state.metrics.verifications_limited;
  return text_reply(Endpoint::kVerifyKey, 429, kRefusedKey);
}

// A malformed or wrong key, charged to its client's address (server/rate_limiter.hpp).
HttpReply refused_key(ServerState& state, const HttpRequest& request,
                      RateLimiter::Clock::time_point now, int status) {
  if (!allow(state.per_address, request.client_address, now)) return too_many_verifications(state);
  return text_reply(Endpoint::kVerifyKey, status, kRefusedKey);
}

HttpReply verify_key(ServerState& state, const HttpRequest& request) {
  constexpr Endpoint kHere = Endpoint::kVerifyKey;
  if (request.method != "POST") return method_not_allowed(kHere, "POST");
  const auto now = RateLimiter::Clock::now();
  const std::optional<std::string> key_text = parse_key_body(request.body);
  if (!key_text) return refused_key(state, request, now, 400);
  const SecretHash key_hash = hash_secret(trimmed_key(*key_text));
  if (is_spent(state.per_key, key_hash, now)) return too_many_verifications(state);
  const StoreResult<std::optional<ActiveUser>> user = state.store.active_user(key_hash);
  if (user.failure) return store_unavailable(state, kHere, *user.failure, kRefusedKey);
  if (!user.value) return refused_key(state, request, now, 403);
  if (!allow(state.per_key, key_hash, now)) return too_many_verifications(state);
  const std::optional<std::string> code = new_code();
  if (!code) return store_unavailable(state, kHere, "the CSPRNG failed", kRefusedKey);
  const UnixSeconds expires_at = state.clock() + state.settings.code_lifetime.count();
  if (StoreFailure failure = state.store.issue_code(
          {.user_id = user.value->id, .code_hash = hash_secret(*code), .expires_at = expires_at})) {
    return store_unavailable(state, kHere, *failure, kRefusedKey);
  }
  ++state.metrics.codes_issued;
  return text_reply(kHere, 200, *code);
}

HttpReply music_status(ServerState& state, const HttpRequest& request) {
  constexpr Endpoint kHere = Endpoint::kMusicStatus;
  if (request.method != "POST") return method_not_allowed(kHere, "POST");
  std::optional<ReportBody> body = parse_report_body(request.body);
  if (!body) {
    count_refused_report(state.metrics, RefusedReport::kMalformed);
    return text_reply(kHere, 400, "malformed report");
  }
  if (!looks_like_code(body->verificationcode)) {
    count_refused_report(state.metrics, RefusedReport::kCode);
    return text_reply(kHere, 403, "verification code refused");
  }
  const StoreResult<ReportOutcome> outcome =
      state.store.accept_report({.code_hash = hash_secret(body->verificationcode),
                                 .report = std::move(body->report),
                                 .received_at = state.clock()});
  if (outcome.failure) return store_unavailable(state, kHere, *outcome.failure);
  if (outcome.value != ReportOutcome::kAccepted) {
    count_refused_report(state.metrics, RefusedReport::kCode);
    return text_reply(kHere, 403, "verification code refused");
  }
  ++state.metrics.reports_accepted;
  return text_reply(kHere, 200, "OK");
}

HttpReply catalogue_download(ServerState& state, const HttpRequest& request) {
  constexpr Endpoint kHere = Endpoint::kCatalogue;
  if (request.method != "GET") return method_not_allowed(kHere, "GET");
  std::shared_ptr<const PublishedCatalogue> published;
  {
    const std::lock_guard lock(state.catalogue.mutex);
    published = state.catalogue.current;
  }
  if (!published) return text_reply(kHere, 404, "no catalogue has been imported yet");
  HttpReply reply;
  reply.endpoint = kHere;
  reply.headers = {{"ETag", published->etag},
                   {"Last-Modified", published->last_modified},
                   {"Cache-Control", "no-cache"}};
  if (is_not_modified(*published, request.if_none_match, request.if_modified_since)) {
    reply.status = 304;
    return reply;
  }
  reply.content_type = "application/vnd.sqlite3";
  reply.body = published->bytes;
  return reply;
}

// --- The dashboard's JSON ---

// The value of `name` in the query, or none; values are names and numbers, never escaped.
std::optional<std::string_view> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t equals = pair.find('=');
    if (pair.substr(0, equals) == name) {
      return equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    }
  }
  return std::nullopt;
}

// The filter of `query` ("user" and "limit"), or none when either is not valid.
std::optional<PlayFilter> filter_of(std::string_view query, std::int64_t default_limit) {
  PlayFilter filter{std::nullopt, default_limit};
  if (const auto user = query_value(query, "user")) {
    if (!is_user_name(*user)) return std::nullopt;
    filter.user = std::string(*user);
  }
  if (const auto limit = query_value(query, "limit")) {
    const auto parsed = std::from_chars(limit->data(), limit->data() + limit->size(), filter.limit);
    if (parsed.ec != std::errc() || parsed.ptr != limit->data() + limit->size() ||
        filter.limit < 1 || filter.limit > kMostRows) {
      return std::nullopt;
    }
  }
  return filter;
}

boost::json::object play_json(const Play& play, UnixSeconds now) {
  return {{"user", play.user},
          {"music", play.music},
          {"videoid", play.videoid},
          {"phone_time", play.phone_time},
          {"server_time", play.server_time},
          {"seconds_ago", now - play.server_time},
          {"session", play.session}};
}

boost::json::object now_json(const ServerState& state, const NowPlaying& now, UnixSeconds time) {
  const bool playing =
      now.last && time - now.last->server_time <= state.settings.playing_window.count();
  return {{"user", now.user},
          {"playing", playing},
          {"last", now.last ? boost::json::value(play_json(*now.last, time)) : nullptr}};
}

boost::json::array plays_json(const std::vector<Play>& plays, UnixSeconds now) {
  boost::json::array array;
  for (const Play& play : plays) array.push_back(play_json(play, now));
  return array;
}

boost::json::array songs_json(const std::vector<SongPlays>& songs) {
  boost::json::array array;
  for (const SongPlays& song : songs) {
    array.push_back({{"music", song.music}, {"videoid", song.videoid}, {"plays", song.plays}});
  }
  return array;
}

HttpReply api_now(ServerState& state, UnixSeconds now) {
  const StoreResult<std::vector<NowPlaying>> users = state.store.now_playing(std::nullopt);
  if (users.failure) return store_unavailable(state, Endpoint::kApi, *users.failure);
  boost::json::array array;
  for (const NowPlaying& user : users.value) array.push_back(now_json(state, user, now));
  return json_reply({{"server_time", now}, {"users", std::move(array)}});
}

HttpReply api_history(ServerState& state, const PlayFilter& filter, UnixSeconds now) {
  const StoreResult<std::vector<Play>> plays = state.store.recent_plays(filter);
  if (plays.failure) return store_unavailable(state, Endpoint::kApi, *plays.failure);
  return json_reply({{"server_time", now}, {"plays", plays_json(plays.value, now)}});
}

HttpReply api_top(ServerState& state, const PlayFilter& filter, UnixSeconds now) {
  const StoreResult<std::vector<SongPlays>> songs = state.store.most_played(filter);
  if (songs.failure) return store_unavailable(state, Endpoint::kApi, *songs.failure);
  return json_reply({{"server_time", now}, {"songs", songs_json(songs.value)}});
}

HttpReply api_user(ServerState& state, const std::string& name, UnixSeconds now) {
  const StoreResult<std::vector<NowPlaying>> user = state.store.now_playing(name);
  if (user.failure) return store_unavailable(state, Endpoint::kApi, *user.failure);
  if (user.value.empty()) return text_reply(Endpoint::kApi, 404, "no such user");
  const PlayFilter filter{name, kDefaultHistory};
  const StoreResult<std::vector<Play>> plays = state.store.recent_plays(filter);
  if (plays.failure) return store_unavailable(state, Endpoint::kApi, *plays.failure);
  const StoreResult<std::vector<SongPlays>> songs = state.store.most_played({name, kDefaultTop});
  if (songs.failure) return store_unavailable(state, Endpoint::kApi, *songs.failure);
  boost::json::object object = now_json(state, user.value.front(), now);
  object["server_time"] = now;
  object["history"] = plays_json(plays.value, now);
  object["top"] = songs_json(songs.value);
  return json_reply(object);
}

HttpReply api(ServerState& state, const HttpRequest& request, std::string_view path,
              std::string_view query) {
  if (request.method != "GET") return method_not_allowed(Endpoint::kApi, "GET");
  const UnixSeconds now = state.clock();
  if (path == "/api/now") return api_now(state, now);
  if (path == "/api/history" || path == "/api/top") {
    const bool history = path == "/api/history";
    const std::optional<PlayFilter> filter =
        filter_of(query, history ? kDefaultHistory : kDefaultTop);
    if (!filter) return text_reply(Endpoint::kApi, 400, "bad user or limit");
    return history ? api_history(state, *filter, now) : api_top(state, *filter, now);
  }
  if (path.substr(0, kUserPrefix.size()) == kUserPrefix) {
    const std::string_view name = path.substr(kUserPrefix.size());
    if (is_user_name(name)) return api_user(state, std::string(name), now);
  }
  return text_reply(Endpoint::kApi, 404, "not found");
}

// --- The operator's ---

// Liveness alone: the process answers. Whether the store answers is not its question.
HttpReply health() { return text_reply(Endpoint::kHealth, 200, "ok"); }

// Why this instance should take no traffic yet, or none: the store must commit a write and the
// store's newest catalogue must be the one served.
std::optional<std::string> unready_because(ServerState& state) {
  if (StoreFailure failure = state.store.check_writable()) {
    return "the store cannot be written: " + *failure;
  }
  const std::lock_guard lock(state.catalogue.mutex);
  if (!state.catalogue.failure.empty()) {
    return "the newest catalogue is not published: " + state.catalogue.failure;
  }
  if (!state.catalogue.current) return "no catalogue has been published";
  return std::nullopt;
}

// For a load balancer or a container's health check; not logged, as it is asked every few
// seconds and a store failure is logged by the requests that meet it.
HttpReply readiness(ServerState& state) {
  const std::optional<std::string> unready = unready_because(state);
  HttpReply reply = unready ? text_reply(Endpoint::kHealth, 503, one_line("not ready: " + *unready))
                            : text_reply(Endpoint::kHealth, 200, "ready");
  reply.headers.emplace_back("Cache-Control", "no-store");
  return reply;
}

HttpReply metrics(ServerState& state) {
  HttpReply reply = text_reply(Endpoint::kMetrics, 200, metrics_text(state.metrics));
  reply.content_type = "text/plain; version=0.0.4; charset=utf-8";
  return reply;
}

// The target's path, without its query.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Whether `method` (a HEAD as its GET) on `path` reads or writes the store; every other
// answer, refusals of the wrong method included, is made from memory.
bool needs_store(std::string_view method, std::string_view path) {
  if (path == wire::kVerifyKeyPath || path == wire::kReportPath) return method == "POST";
  if (path.starts_with("/api/") || badge_user(path) || path == "/readyz") {
    return method == "GET" || method == "HEAD";
  }
  return false;
}

HttpReply route(ServerState& state, const HttpRequest& request) {
  const std::string_view target = request.target;
  const std::size_t question = target.find('?');
  const std::string_view path = path_of(target);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (path == wire::kVerifyKeyPath) return verify_key(state, request);
  if (path == wire::kReportPath) return music_status(state, request);
  if (path == wire::kCataloguePath) return catalogue_download(state, request);
  if (path.substr(0, 5) == "/api/") return api(state, request, path, query);
  if (path == "/healthz")
    return request.method == "GET" ? health() : method_not_allowed(Endpoint::kHealth, "GET");
  if (path == "/readyz")
    return request.method == "GET" ? readiness(state)
                                   : method_not_allowed(Endpoint::kHealth, "GET");
  if (path == "/metrics")
    return request.method == "GET" ? metrics(state) : method_not_allowed(Endpoint::kMetrics, "GET");
  if (std::optional<HttpReply> page = answer_page(state, request, path, query))
    return std::move(*page);
  return text_reply(Endpoint::kOther, 404, "not found");
}

// Wherever GET is answered, so is HEAD: a 405 says so in its Allow.
void allow_head_with_get(HttpReply& reply) {
  for (auto& [name, value] : reply.headers) {
    if (name == "Allow" && value == "GET") value = "GET, HEAD";
  }
}

}  // namespace

HttpReply answer(ServerState& state, const HttpRequest& request) {
  HttpReply reply;
  if (request.method == "HEAD") {
    HttpRequest get = request;
    get.method = "GET";
    reply = route(state, get);
  } else {
    reply = route(state, request);
  }
  if (reply.status == 405) allow_head_with_get(reply);
  return reply;
}

std::optional<HttpReply> answer_in_memory(ServerState& state, const HttpRequest& request) {
  if (needs_store(request.method, path_of(request.target))) return std::nullopt;
  return answer(state, request);
}

}  // namespace marlune::server
