#include "server/http_server.hpp"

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

#include "server/housekeeping.hpp"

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

// The client's address: the peer's, or behind a trusted reverse proxy the last address of
// X-Forwarded-For, the one the proxy itself added.
std::string client_address(const http::request<http::string_body>& message, const std::string& peer,
                           bool trust_forwarded_for) {
  const std::string_view forwarded = message["X-Forwarded-For"];
  if (!trust_forwarded_for || forwarded.empty()) return peer;
  std::string_view last = forwarded.substr(forwarded.rfind(',') + 1);
  while (!last.empty() && last.front() == ' ') last.remove_prefix(1);
  while (!last.empty() && last.back() == ' ') last.remove_suffix(1);
  return last.empty() ? peer : std::string(last);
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

// The open connections, for a stop that lets the requests under way end: once `draining` is
// set, every connection closes after its answer, and each one's `close_if_idle` closes it at
// once when no byte of a next request has arrived.
struct Connections {
  std::mutex mutex;
  std::map<std::uint64_t, std::function<void()>> close_if_idle;
  std::uint64_t next_id = 0;
  std::atomic<bool> draining = false;
};

std::uint64_t add_connection(Connections& connections, std::function<void()> close_if_idle) {
  const std::lock_guard lock(connections.mutex);
  connections.close_if_idle.emplace(connections.next_id, std::move(close_if_idle));
  return connections.next_id++;
}

void remove_connection(Connections& connections, std::uint64_t id) {
  const std::lock_guard lock(connections.mutex);
  connections.close_if_idle.erase(id);
}

void start_draining(Connections& connections) {
  connections.draining = true;
  const std::lock_guard lock(connections.mutex);
  for (const auto& [id, close_if_idle] : connections.close_if_idle) close_if_idle();
}

HttpReply guarded_answer(ServerState& state, const HttpRequest& request) {
  try {
    return answer(state, request);
  } catch (const std::exception& error) {
    state.log(std::string("an answer failed: ") + error.what());
  }
  HttpReply reply;
  reply.status = 500;
  reply.body = std::make_shared<const std::string>("internal error");
  return reply;
}

// One connection: requests read one at a time, each answered on the store's pool, then
// written back; closed on any error, time-out or a request that does not keep it alive, and
// after its answer (or at once when idle) while the server stops.
template <typename Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, ServerState& state, asio::thread_pool& answers, Connections& connections,
          std::string address)
      : stream_(std::move(stream)),
        state_(state),
        answers_(answers),
        connections_(connections),
        address_(std::move(address)) {
    ++state_.metrics.connections_open;
  }
  ~Session() {
    if (id_) remove_connection(connections_, *id_);
    --state_.metrics.connections_open;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() {
    id_ = add_connection(connections_,
                         [weak = this->weak_from_this(), executor = stream_.get_executor()] {
                           asio::post(executor, [weak] {
                             if (const auto self = weak.lock()) self->close_if_idle();
                           });
                         });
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
        HttpReply reply;
        reply.status = static_cast<int>(*status);
        reply.body =
            std::make_shared<const std::string>(std::string(http::obsolete_reason(*status)));
        keep_alive_ = false;
        write(std::move(reply));
      }
      return;
    }
    const http::request<http::string_body> message = parser_->release();
    keep_alive_ = message.keep_alive();
    head_ = message.method() == http::verb::head;
    asio::post(
        answers_, [self = this->shared_from_this(),
                   request = request_of(message, address_, state_.settings.trust_forwarded_for)] {
          HttpReply reply = guarded_answer(self->state_, request);
          asio::post(self->stream_.get_executor(),
                     [self, reply = std::move(reply)]() mutable { self->write(std::move(reply)); });
        });
  }

  void write(HttpReply reply) {
    reply_ = std::move(reply);
    response_ = {};
    response_.result(static_cast<unsigned>(reply_.status));
    response_.version(11);
    response_.set(http::field::server, "marlune-server");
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
  std::optional<std::uint64_t> id_;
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
  if (static_cast<std::size_t>(state.metrics.connections_open.load()) >=
      state.settings.max_connections) {
    ++state.metrics.connections_refused;
    accept_next(listener);
    return;  // the socket closes as it goes
  }
  beast::error_code ignored;
  const std::string address = socket.remote_endpoint(ignored).address().to_string();
  beast::tcp_stream stream(std::move(socket));
  if (listener.tls) {
    std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
        beast::ssl_stream<beast::tcp_stream>(std::move(stream), *listener.tls), state,
        listener.answers, listener.connections, address)
        ->start();
  } else {
    std::make_shared<Session<beast::tcp_stream>>(std::move(stream), state, listener.answers,
                                                 listener.connections, address)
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
