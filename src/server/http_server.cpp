#include "server/http_server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <csignal>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "server/connection_limits.hpp"
#include "server/housekeeping.hpp"
#include "server/routes.hpp"

namespace marlune::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// After a failed accept (out of descriptors), the next is tried after this pause.
constexpr std::chrono::milliseconds kAcceptRetryPause{50};
// While stopping, whether every connection has closed is checked this often.
constexpr std::chrono::milliseconds kDrainCheckInterval{20};
// While stopping, a TLS connection being closed waits this long at most for the peer's close.
constexpr std::chrono::seconds kDrainingTlsShutdown{1};
// TLS 1.2 only with a forward-secret key exchange and an AEAD cipher; TLS 1.3's are all such.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// Lifts this process's soft limit of open files to its hard limit: every connection is one.
void raise_open_file_limit(ServerState& state) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) state.log("cannot raise the limit of open files");
}

// The status for a request that could not be read, or none to close without an answer.
std::optional<http::status> status_for_read_error(const beast::error_code& error) {
  if (error == http::error::body_limit) return http::status::payload_too_large;
  if (error == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (error.category() == http::make_error_code(http::error::bad_method).category() &&
      error != http::error::end_of_stream && error != http::error::partial_message) {
    return http::status::bad_request;
  }
  return std::nullopt;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The last element of the one list that all lines of the field `name` form in order (repeated
// lines read as one comma-separated list; empty elements do not count); empty when none.
std::string last_in_list(const http::request<http::string_body>& message, std::string_view name) {
  std::string list;
  const auto [first, end] = message.equal_range(name);
  for (auto field = first; field != end; ++field) list.append(field->value()).push_back(',');
  std::string_view rest = list;
  while (!rest.empty()) {
    const std::size_t comma = rest.rfind(',');
    const std::size_t start = comma == std::string_view::npos ? 0 : comma + 1;
    const std::string_view element = trimmed(rest.substr(start));
    if (!element.empty()) return std::string(element);
    rest = rest.substr(0, comma == std::string_view::npos ? 0 : comma);
  }
  return {};
}

// The client's address: the peer's, or behind a trusted reverse proxy the last address of
// X-Forwarded-For, the one the proxy itself added.
std::string client_address(const http::request<http::string_body>& message, const std::string& peer,
                           bool trust_forwarded_for) {
  if (!trust_forwarded_for) return peer;
  std::string last = last_in_list(message, "X-Forwarded-For");
  return last.empty() ? peer : last;
}

// A Transfer-Encoding whose final coding is not chunked leaves the request's length unknown:
// read as no body, its bytes would be taken for a next request.
bool framing_unknown(const http::request<http::string_body>& message, bool chunked) {
  return message.count(http::field::transfer_encoding) > 0 && !chunked;
}

HttpRequest request_of(const http::request<http::string_body>& message, const std::string& peer,
                       bool trust_forwarded_for) {
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.body = message.body();
  request.if_none_match = std::string(message[http::field::if_none_match]);
  request.if_modified_since = std::string(message[http::field::if_modified_since]);
  request.client_address = client_address(message, peer, trust_forwarded_for);
  return request;
}

// What the network can do to one open connection from outside it: each posts to the
// connection's own executor, and does nothing once it is gone.
struct ConnectionHandle {
  std::function<void()> close_if_idle;  // when no byte of a next request has arrived
  std::function<void()> cut;            // at once, whatever it is doing
};

// The open connections: counted per address at accept (`table`), and reachable for a stop that
// lets the requests under way end (once `draining` is set, every connection closes after its
// answer, the idle ones at once) and for a cut that makes room for another address.
struct Connections {
  ConnectionTable table;
  std::mutex mutex;  // for `handles`
  std::map<std::uint64_t, ConnectionHandle> handles;
  std::atomic<bool> draining = false;
};

void add_connection(Connections& connections, std::uint64_t id, ConnectionHandle handle) {
  const std::lock_guard lock(connections.mutex);
  connections.handles.emplace(id, std::move(handle));
}

void remove_connection(Connections& connections, std::uint64_t id) {
  release(connections.table, id);
  const std::lock_guard lock(connections.mutex);
  connections.handles.erase(id);
}

void cut_connection(Connections& connections, std::uint64_t id) {
  const std::lock_guard lock(connections.mutex);
  const auto found = connections.handles.find(id);
  if (found != connections.handles.end()) found->second.cut();
}

void start_draining(Connections& connections) {
  connections.draining = true;
  const std::lock_guard lock(connections.mutex);
  for (const auto& [id, handle] : connections.handles) handle.close_if_idle();
}

// `make()`'s answer, or a 500 when it throws.
template <typename Make>
auto guarded(ServerState& state, const Make& make) -> decltype(make()) {
  try {
    return make();
  } catch (const std::exception& error) {
    state.log(std::string("an answer failed: ") + error.what());
  }
  HttpReply reply;
  reply.status = 500;
  reply.body = std::make_shared<const std::string>("internal error");
  return reply;
}

HttpReply plain_reply(http::status status) {
  HttpReply reply;
  reply.status = static_cast<int>(status);
  reply.body = std::make_shared<const std::string>(std::string(http::obsolete_reason(status)));
  return reply;
}

// One connection: requests read one at a time, each answered on the network thread when its
// answer needs no store (routes' answer_in_memory), else on the store's pool, then written
// back; closed on any error, time-out or a request that does not keep it alive, after its
// answer (or at once when idle) while the server stops, and at once when cut.
template <typename Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, ServerState& state, asio::thread_pool& answers, Connections& connections,
          std::uint64_t id, std::string address)
      : stream_(std::move(stream)),
        state_(state),
        answers_(answers),
        connections_(connections),
        id_(id),
        address_(std::move(address)) {
    ++state_.metrics.connections_open;
  }
  ~Session() {
    remove_connection(connections_, id_);
    --state_.metrics.connections_open;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() {
    add_connection(connections_, id_,
                   {on_own_executor([](Session& self) { self.close_if_idle(); }),
                    on_own_executor([](Session& self) { self.lowest().close(); })});
    if constexpr (kTls) {
      lowest().expires_after(state_.settings.request_timeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](const beast::error_code& error) {
                                if (!error) self->read_request();
                              });
    } else {
      read_request();
    }
  }

 private:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // `act` on this session, posted to its executor; nothing once the session is gone.
  template <typename Act>
  std::function<void()> on_own_executor(Act act) {
    return [weak = this->weak_from_this(), executor = stream_.get_executor(), act] {
      asio::post(executor, [weak, act] {
        if (const auto self = weak.lock()) act(*self);
      });
    };
  }

  // Idle: kept alive after an answer, and no byte of the next request received, read or still
  // waiting in the socket. A connection that has not sent its first request yet is left its
  // time to send it.
  void close_if_idle() {
    if (!reading_ || served_ == 0 || parser_->got_some() || buffer_.size() > 0) return;
    beast::error_code ignored;
    if (lowest().socket().available(ignored) == 0) lowest().cancel();
  }

  void read_request() {
    reading_ = true;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(state_.settings.header_limit));
    parser_->body_limit(state_.settings.body_limit);
    lowest().expires_after(served_ == 0 ? state_.settings.request_timeout
                                        : state_.settings.idle_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](const beast::error_code& error,
                                                       std::size_t) { self->on_read(error); });
  }

  void on_read(const beast::error_code& error) {
    reading_ = false;
    head_ = false;
    arrived_ = std::chrono::steady_clock::now();
    if (error == asio::error::operation_aborted) {
      close();  // idle while the server stops
      return;
    }
    if (error) {
      if (const std::optional<http::status> status = status_for_read_error(error)) {
        refuse(*status);
      }
      return;
    }
    const bool chunked = parser_->chunked();
    const http::request<http::string_body> message = parser_->release();
    if (framing_unknown(message, chunked)) {
      refuse(http::status::bad_request);
      return;
    }
    keep_alive_ = message.keep_alive();
    head_ = message.method() == http::verb::head;
    HttpRequest request = request_of(message, address_, state_.settings.trust_forwarded_for);
    if (std::optional<HttpReply> reply =
            guarded(state_, [&] { return answer_in_memory(state_, request); })) {
      write(std::move(*reply));
      return;
    }
    asio::post(answers_, [self = this->shared_from_this(), request = std::move(request)] {
      HttpReply reply = guarded(self->state_, [&] { return answer(self->state_, request); });
      asio::post(self->stream_.get_executor(),
                 [self, reply = std::move(reply)]() mutable { self->write(std::move(reply)); });
    });
  }

  // Answers `status` to a request that cannot be taken, and closes.
  void refuse(http::status status) {
    keep_alive_ = false;
    write(plain_reply(status));
  }

  void write(HttpReply reply) {
    reply_ = std::move(reply);
    response_ = {};
    response_.result(static_cast<unsigned>(reply_.status));
    response_.version(11);
    response_.set(http::field::server, "marlune-server");
    // No answer is to be read as another type than it says; a reply's own header replaces it.
    response_.set("X-Content-Type-Options", "nosniff");
    if (reply_.body) {
      response_.set(http::field::content_type, reply_.content_type);
      response_.body() = {reply_.body->data(), reply_.body->size()};
    }
    for (const auto& [name, value] : reply_.headers) response_.set(name, value);
    if (connections_.draining) keep_alive_ = false;
    response_.keep_alive(keep_alive_);
    response_.prepare_payload();
    // A 304 sends no length: a cache would take it for the length of the body it keeps.
    if (reply_.status == 304) response_.erase(http::field::content_length);
    if (head_) response_.body() = {};  // the headers of the GET answer, Content-Length included
    lowest().expires_after(state_.settings.write_timeout);
    http::async_write(stream_, response_,
                      [self = this->shared_from_this()](const beast::error_code& error,
                                                        std::size_t) { self->on_written(error); });
  }

  void on_written(const beast::error_code& error) {
    count_request(state_.metrics, reply_.endpoint, reply_.status,
                  std::chrono::steady_clock::now() - arrived_);
    ++served_;
    if (error) return;
    if (keep_alive_ && !connections_.draining) {
      read_request();
      return;
    }
    close();
  }

  void close() {
    if constexpr (kTls) {
      lowest().expires_after(connections_.draining ? kDrainingTlsShutdown
                                                   : state_.settings.request_timeout);
      stream_.async_shutdown([self = this->shared_from_this()](const beast::error_code&) {});
    } else {
      beast::error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  Stream stream_;
  ServerState& state_;
  asio::thread_pool& answers_;
  Connections& connections_;
  std::uint64_t id_;
  std::string address_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpReply reply_;
  http::response<http::span_body<const char>> response_;
  std::chrono::steady_clock::time_point arrived_;
  bool keep_alive_ = false;
  bool head_ = false;     // the request being answered is a HEAD
  bool reading_ = false;  // waiting for a request
  std::uint64_t served_ = 0;
};

// The listening socket and what stops it; its handlers run on one strand.
struct Listener {
  ServerState& state;
  asio::io_context& network;
  asio::thread_pool& answers;
  Connections& connections;
  std::optional<ssl::context>& tls;
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  asio::steady_timer drain;
};

void accept_next(Listener& listener);

// The counter of connections refused at accept for `why`.
std::atomic<std::uint64_t>& refusals(Metrics& metrics, Admission why) {
  switch (why) {
    case Admission::kAddressFull:
      return metrics.connections_refused_address_full;
    case Admission::kAddressTooFast:
      return metrics.connections_refused_address_rate;
    default:
      return metrics.connections_refused;
  }
}

void on_accepted(Listener& listener, const beast::error_code& error, tcp::socket socket) {
  if (error == asio::error::operation_aborted) return;
  if (error) {
    listener.retry.expires_after(kAcceptRetryPause);
    listener.retry.async_wait([&listener](const beast::error_code& waited) {
      if (!waited) accept_next(listener);
    });
    return;
  }
  ServerState& state = listener.state;
  beast::error_code ignored;
  const std::string address = socket.remote_endpoint(ignored).address().to_string();
  const Admitted admitted =
      admit(listener.connections.table, address, std::chrono::steady_clock::now());
  if (admitted.verdict != Admission::kAdmitted) {
    ++refusals(state.metrics, admitted.verdict);
    accept_next(listener);
    return;  // the socket closes as it goes
  }
  if (admitted.cut) {
    ++state.metrics.connections_cut;
    cut_connection(listener.connections, *admitted.cut);
  }
  beast::tcp_stream stream(std::move(socket));
  if (listener.tls) {
    std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
        beast::ssl_stream<beast::tcp_stream>(std::move(stream), *listener.tls), state,
        listener.answers, listener.connections, admitted.id, address)
        ->start();
  } else {
    std::make_shared<Session<beast::tcp_stream>>(std::move(stream), state, listener.answers,
                                                 listener.connections, admitted.id, address)
        ->start();
  }
  accept_next(listener);
}

void accept_next(Listener& listener) {
  if (!listener.acceptor.is_open()) return;  // stopping
  listener.acceptor.async_accept(asio::make_strand(listener.network),
                                 [&listener](const beast::error_code& error, tcp::socket socket) {
                                   on_accepted(listener, error, std::move(socket));
                                 });
}

// Ends the network once no connection is left, or at `deadline` with those still open cut.
void end_when_drained(Listener& listener, std::chrono::steady_clock::time_point deadline) {
  const std::int64_t open = listener.state.metrics.connections_open.load();
  if (open == 0 || std::chrono::steady_clock::now() >= deadline) {
    if (open > 0) {
      listener.state.log(std::to_string(open) + " connections cut at the end of the drain time");
    }
    listener.network.stop();
    return;
  }
  listener.drain.expires_after(kDrainCheckInterval);
  listener.drain.async_wait([&listener, deadline](const beast::error_code& error) {
    if (!error) end_when_drained(listener, deadline);
  });
}

// The first SIGINT or SIGTERM: new connections refused, idle ones closed, the requests under
// way answered with `Connection: close`, then the end. A second signal ends it at once.
void stop_gracefully(Listener& listener, asio::signal_set& signals) {
  beast::error_code ignored;
  listener.acceptor.close(ignored);
  listener.retry.cancel();
  listener.state.log("stopping");
  start_draining(listener.connections);
  signals.async_wait([&listener](const beast::error_code& error, int) {
    if (error) return;
    listener.state.log("stopping at once");
    listener.network.stop();
  });
  end_when_drained(listener,
                   std::chrono::steady_clock::now() + listener.state.settings.drain_timeout);
}

std::optional<ssl::context> tls_context(ServerState& state) {
  if (!state.settings.tls) return std::nullopt;
  ssl::context context(ssl::context::tls_server);
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                      ssl::context::single_dh_use);
  if (SSL_CTX_set_cipher_list(context.native_handle(), kTls12Ciphers) != 1) {
    throw boost::system::system_error(static_cast<int>(ERR_get_error()),
                                      asio::error::get_ssl_category());
  }
  context.use_certificate_chain_file(state.settings.tls->certificate);
  context.use_private_key_file(state.settings.tls->key, ssl::context::pem);
  return context;
}

std::string base_url(ServerState& state, const tcp::endpoint& endpoint) {
  const std::string host = endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]"
                                                      : endpoint.address().to_string();
  return std::string(state.settings.tls ? "https://" : "http://") + host + ":" +
         std::to_string(endpoint.port());
}

}  // namespace

int serve(ServerState& state) {
  raise_open_file_limit(state);
  Connections connections;  // outlives the network, whose end destroys the last sessions
  connections.table.most_open = state.settings.max_connections;
  connections.table.most_open_per_address = state.settings.max_connections_per_address;
  connections.table.new_connections.limit = state.settings.connection_rate;
  asio::io_context network(state.settings.network_threads);
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor(asio::make_strand(network));
  try {
    tls = tls_context(state);
  } catch (const boost::system::system_error& error) {
    state.log("cannot use --tls-cert and --tls-key: " + error.code().message());
    return 1;
  }
  try {
    tcp::resolver resolver(network);
    const tcp::endpoint endpoint =
        resolver.resolve(state.settings.host, state.settings.port)->endpoint();
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& error) {
    // The code's own words: what() adds Asio's source location.
    const std::string& host = state.settings.host;
    state.log("cannot listen on " +
              (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" +
              state.settings.port + ": " + error.code().message());
    return 1;
  }
  refresh_catalogue(state);
  state.log("listening on " + base_url(state, acceptor.local_endpoint()));

  asio::thread_pool answers(static_cast<std::size_t>(state.settings.store_threads));
  const auto strand = acceptor.get_executor();
  Listener listener{state,
                    network,
                    answers,
                    connections,
                    tls,
                    std::move(acceptor),
                    asio::steady_timer(strand),
                    asio::steady_timer(strand)};
  accept_next(listener);

  Housekeeper keeper;
  start_housekeeping(state, keeper);
  asio::signal_set signals(strand, SIGINT, SIGTERM);
  signals.async_wait([&listener, &signals](const beast::error_code& error, int) {
    if (!error) stop_gracefully(listener, signals);
  });

  std::vector<std::thread> threads;
  for (int i = 1; i < state.settings.network_threads; ++i)
    threads.emplace_back([&network] { network.run(); });
  network.run();
  for (std::thread& thread : threads) thread.join();
  stop_housekeeping(keeper);
  answers.stop();
  answers.join();
  return 0;
}

}  // namespace marlune::server
