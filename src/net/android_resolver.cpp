#include "net/android_resolver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/unique_fd.hpp"

namespace marlune {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCommandHead = "getaddrinfo ";
// No service ("^"), no flags, either family, stream sockets (each address once), any protocol,
// the caller's default network.
constexpr std::string_view kCommandTail = " ^ 0 0 1 0 0";
constexpr std::size_t kMaxCommand = 1024;  // with its NUL: what the daemon takes in one read
constexpr std::size_t kMaxReply = 65536;   // a bound on a runaway daemon's whole reply
constexpr std::size_t kMaxTextReply = 1024;
constexpr std::uint32_t kMaxSocketAddress = 128;
constexpr std::uint32_t kMaxCanonicalName = 1024;
constexpr std::size_t kReplyCodeSize = 4;  // three ASCII digits and a NUL or blank
constexpr std::size_t kChunk = 4096;

// The EAI_* codes in bionic's numbering, which the daemon sends (glibc's differ).
constexpr std::array<std::string_view, 15> kEaiNames = {"",
                                                        "EAI_ADDRFAMILY",
                                                        "EAI_AGAIN",
                                                        "EAI_BADFLAGS",
                                                        "EAI_FAIL",
                                                        "EAI_FAMILY",
                                                        "EAI_MEMORY",
                                                        "EAI_NODATA",
                                                        "EAI_NONAME",
                                                        "EAI_SERVICE",
                                                        "EAI_SOCKTYPE",
                                                        "EAI_SYSTEM",
                                                        "EAI_BADHINTS",
                                                        "EAI_PROTOCOL",
                                                        "EAI_OVERFLOW"};

AddressLookup failed_lookup(std::string reason) { return {{}, std::move(reason)}; }

// Why the daemon's command cannot carry `host`, when it cannot: the daemon splits its command on
// blanks and gives quotes and backslashes a meaning of their own, and "^" stands for no argument.
std::optional<std::string> unfit_for_the_command(std::string_view host) {
  const auto plain = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte <= 0x7e && c != '"' && c != '\\' && c != '^';
  };
  if (host.empty()) return "the host name is empty";
  if (!std::all_of(host.begin(), host.end(), plain)) {
    return "the host name holds a character the resolver daemon cannot take";
  }
  if (kCommandHead.size() + host.size() + kCommandTail.size() + 1 > kMaxCommand) {
    return "the host name is too long for the resolver daemon";
  }
  return std::nullopt;
}

timeval as_timeval(std::chrono::milliseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration - seconds);
  return {static_cast<time_t>(seconds.count()), static_cast<suseconds_t>(micros.count())};
}

// How long is left until `deadline`, at least 1 ms: a socket time-out of 0 would never expire.
std::chrono::milliseconds time_left_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

// Why a connect to the daemon's socket at `path` failed with `error`; none when no daemon is
// there: nothing at `path`, or a file that is not a socket. A socket that refuses the connection
// is a daemon that is down, and a `path` that cannot be looked at is taken for the daemon's.
std::optional<std::string> connect_failure(int error, const std::string& path) {
  struct stat status {};
  const bool looked = ::stat(path.c_str(), &status) == 0;
  if (error == ENOENT || error == ENOTDIR || (looked && !S_ISSOCK(status.st_mode))) {
    return std::nullopt;
  }
  if (error == ECONNREFUSED) return "the resolver daemon refused the connection";
  if (error == EAGAIN || error == EWOULDBLOCK) {
    return "the resolver daemon did not take the connection in time";
  }
  return std::string("cannot connect to the resolver daemon: ") + std::strerror(error);
}

// A connection to the daemon, or why the daemon did not take one; none when no daemon is there.
// The send time-out also bounds a connect that waits for room in the daemon's backlog.
std::optional<Result<UniqueFd>> connect_to_daemon(const std::string& path,
                                                  Clock::time_point deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return failed_with<UniqueFd>(std::string("cannot open a socket to the resolver daemon: ") +
                                 std::strerror(errno));
  }
  const timeval limit = as_timeval(time_left_until(deadline));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return Result<UniqueFd>{std::move(fd), {}};
  }
  std::optional<std::string> failure = connect_failure(errno, path);
  if (!failure) return std::nullopt;
  return failed_with<UniqueFd>(std::move(*failure));
}

// The reply as it arrives: every read waits at most until the lookup's deadline, and the whole
// reply stays under kMaxReply.
struct ReplyReader {
  int fd;
  Clock::time_point deadline;
  std::string bytes;  // read so far
  std::size_t taken = 0;
  std::string failure;  // why the last read failed
};

bool reader_fails(ReplyReader& reader, std::string reason) {
  reader.failure = std::move(reason);
  return false;
}

// Reads until `count` bytes beyond those taken are there.
bool fill(ReplyReader& reader, std::size_t count) {
  while (reader.bytes.size() - reader.taken < count) {
    if (reader.bytes.size() >= kMaxReply) {
      return reader_fails(reader, "the resolver daemon's reply is too long");
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(reader.deadline - Clock::now()).count();
    pollfd readable{reader.fd, POLLIN, 0};
    const int ready = left > 0 ? ::poll(&readable, 1, static_cast<int>(left)) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0)
      return reader_fails(reader, std::string("cannot wait for the resolver daemon's reply: ") +
                                      std::strerror(errno));
    if (ready == 0) return reader_fails(reader, "the resolver daemon did not answer in time");
    char chunk[kChunk];
    const ssize_t got =
        ::read(reader.fd, chunk, std::min(sizeof chunk, kMaxReply - reader.bytes.size()));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return reader_fails(
          reader, std::string("cannot read the resolver daemon's reply: ") + std::strerror(errno));
    }
    if (got == 0) return reader_fails(reader, "the resolver daemon's reply ended early");
    reader.bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

std::optional<std::string_view> take(ReplyReader& reader, std::size_t count) {
  if (!fill(reader, count)) return std::nullopt;
  const std::string_view taken = std::string_view(reader.bytes).substr(reader.taken, count);
  reader.taken += count;
  return taken;
}

std::optional<std::uint32_t> take_big_endian(ReplyReader& reader) {
  const std::optional<std::string_view> bytes = take(reader, 4);
  if (!bytes) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : *bytes) value = value << 8 | static_cast<unsigned char>(c);
  return value;
}

// The daemon's text reply as a reason; one that is not plain text is not understood.
AddressLookup text_failure(const std::string& text) {
  const auto printable = [](char c) { return c >= 0x20 && c <= 0x7e; };
  if (!std::all_of(text.begin(), text.end(), printable)) {
    return failed_lookup("the resolver daemon's reply is not understood");
  }
  return failed_lookup("the resolver daemon answered: " + text);
}

// The text of a reply that is neither an address list nor an EAI code, up to its NUL.
AddressLookup text_reply(ReplyReader& reader, const std::string& code) {
  std::string text = code.substr(0, 3);
  if (code[3] == '\0') return text_failure(text);
  text += code[3];
  while (true) {
    const std::optional<std::string_view> next = take(reader, 1);
    if (!next) return failed_lookup(std::move(reader.failure));
    if ((*next)[0] == '\0') return text_failure(text);
    if (text.size() == kMaxTextReply) {
      return failed_lookup("the resolver daemon's reply is too long");
    }
    text += (*next)[0];
  }
}

AddressLookup eai_reply(ReplyReader& reader) {
  const std::optional<std::uint32_t> length = take_big_endian(reader);
  if (!length) return failed_lookup(std::move(reader.failure));
  if (*length != 4) return failed_lookup("the resolver daemon's error reply is malformed");
  const std::optional<std::string_view> bytes = take(reader, 4);
  if (!bytes) return failed_lookup(std::move(reader.failure));
  std::uint32_t code = 0;  // little-endian, unlike the rest of the reply
  for (std::size_t i = 4; i-- > 0;) code = code << 8 | static_cast<unsigned char>((*bytes)[i]);
  const std::string name = code < kEaiNames.size() && code > 0
                               ? std::string(kEaiNames[code])
                               : "EAI code " + std::to_string(static_cast<std::int32_t>(code));
  return failed_lookup("the resolver daemon answered " + name);
}

// The address of a socket address laid out as on Linux; none for another family or a short one.
std::optional<std::string> address_text(std::string_view socket_address) {
  sa_family_t family = 0;
  if (socket_address.size() < sizeof family) return std::nullopt;
  std::memcpy(&family, socket_address.data(), sizeof family);
  char text[INET6_ADDRSTRLEN] = "";
  if (family == AF_INET && socket_address.size() >= sizeof(sockaddr_in)) {
    sockaddr_in ipv4{};
    std::memcpy(&ipv4, socket_address.data(), sizeof ipv4);
    if (::inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text) != nullptr) return text;
  }
  if (family == AF_INET6 && socket_address.size() >= sizeof(sockaddr_in6)) {
    sockaddr_in6 ipv6{};
    std::memcpy(&ipv6, socket_address.data(), sizeof ipv6);
    if (::inet_ntop(AF_INET6, &ipv6.sin6_addr, text, sizeof text) != nullptr) return text;
  }
  return std::nullopt;
}

// One record after its marker: flags, family, socket type and protocol (unused here), the socket
// address and the canonical name. Adds the address unless it is there already.
bool read_record(ReplyReader& reader, std::vector<std::string>& addresses) {
  for (int field = 0; field < 4; ++field) {
    if (!take_big_endian(reader)) return false;
  }
  const std::optional<std::uint32_t> address_length = take_big_endian(reader);
  if (!address_length) return false;
  if (*address_length > kMaxSocketAddress) {
    return reader_fails(reader, "the resolver daemon's reply holds an oversized address");
  }
  const std::optional<std::string_view> socket_address = take(reader, *address_length);
  if (!socket_address) return false;
  std::optional<std::string> address = address_text(*socket_address);
  const std::optional<std::uint32_t> name_length = take_big_endian(reader);
  if (!name_length) return false;
  if (*name_length > kMaxCanonicalName) {
    return reader_fails(reader, "the resolver daemon's reply holds an oversized name");
  }
  if (!take(reader, *name_length)) return false;
  if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end()) {
    addresses.push_back(std::move(*address));
  }
  return true;
}

AddressLookup address_reply(ReplyReader& reader) {
  AddressLookup lookup;
  while (true) {
    const std::optional<std::uint32_t> marker = take_big_endian(reader);
    if (!marker) return failed_lookup(std::move(reader.failure));
    if (*marker == 0) break;
    if (*marker != 1) return failed_lookup("the resolver daemon's reply has an unknown layout");
    if (!read_record(reader, lookup.addresses)) return failed_lookup(std::move(reader.failure));
  }
  if (lookup.addresses.empty()) return failed_lookup("the resolver daemon gave no address");
  return lookup;
}

AddressLookup read_reply(ReplyReader& reader) {
  const std::optional<std::string_view> code = take(reader, kReplyCodeSize);
  if (!code) return failed_lookup(std::move(reader.failure));
  const bool ended = (*code)[3] == '\0' || (*code)[3] == ' ';
  if (ended && code->substr(0, 3) == "222") return address_reply(reader);
  if (ended && code->substr(0, 3) == "401") return eai_reply(reader);
  return text_reply(reader, std::string(*code));
}

}  // namespace

bool is_address_literal(std::string_view url_host) {
  if (url_host.size() >= 2 && url_host.front() == '[' && url_host.back() == ']') return true;
  in_addr ignored{};
  return ::inet_pton(AF_INET, std::string(url_host).c_str(), &ignored) == 1;
}

std::optional<AddressLookup> lookup_through_android_resolver(
    std::string_view host, const AndroidResolverSettings& settings,
    std::chrono::steady_clock::time_point deadline) {
  if (path_exists(settings.resolv_conf) || !path_exists(settings.properties)) return std::nullopt;
  deadline = std::min(deadline, Clock::now() + settings.timeout);
  std::optional<Result<UniqueFd>> connection = connect_to_daemon(settings.daemon_socket, deadline);
  if (!connection) return std::nullopt;
  if (!connection->value) return failed_lookup(std::move(connection->failure));
  const UniqueFd daemon = std::move(*connection->value);
  if (std::optional<std::string> unfit = unfit_for_the_command(host)) {
    return failed_lookup(std::move(*unfit));
  }
  std::string command = std::string(kCommandHead) + std::string(host) + std::string(kCommandTail);
  command += '\0';
  const ssize_t sent = ::send(daemon.get(), command.data(), command.size(), MSG_NOSIGNAL);
  if (sent != static_cast<ssize_t>(command.size())) {
    return failed_lookup(sent < 0 ? std::string("cannot ask the resolver daemon: ") +
                                        std::strerror(errno)
                                  : std::string("the resolver daemon took part of the command"));
  }
  ReplyReader reader{daemon.get(), deadline, {}, 0, {}};
  return read_reply(reader);
}

}  // namespace marlune
