// Host names through Android's resolver daemon (dnsproxyd), asked the way the phone's own C
// library asks it, so that the static service follows the phone's per-network, Private and VPN
// DNS. Decides whether the daemon is this machine's resolver at all; one connection per lookup,
// every read bounded in size and time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/limits.hpp"

namespace marlune {

// Where the decision looks, the phone's paths by default: a seam so that tests can drive it.
struct AndroidResolverSettings {
  std::string resolv_conf = "/etc/resolv.conf";    // the C library's resolver; none on a phone
  std::string properties = "/dev/__properties__";  // the property area, on every Android
  std::string daemon_socket = "/dev/socket/dnsproxyd";
  std::chrono::milliseconds timeout = kLookupTimeout;  // one whole lookup at most
};

// A host's addresses as text ("192.0.2.1", "2001:db8::1") in the daemon's order, each once; or
// none and a one-line reason.
struct AddressLookup {
  std::vector<std::string> addresses;
  std::string failure;
};

// A URL's host that is an address already: dotted IPv4, or IPv6 within brackets.
bool is_address_literal(std::string_view url_host);

// The addresses of `host` from the daemon, when the daemon is this machine's resolver: no
// resolv.conf, a property area, and something at the daemon's socket path other than a file that
// is not a socket. None where the C library's resolver is to be used. A daemon that is there but
// refuses the connection, does not take it, does not answer by the lookup's end or answers what
// cannot be read fails the lookup. The lookup ends `settings.timeout` from now, or at `deadline`
// when that comes first. Every reason names the daemon: its EAI_* code ("the resolver daemon
// answered EAI_NONAME"), its text reply, or what went wrong with the exchange; a host name that
// the daemon's command cannot carry is refused before anything is sent.
std::optional<AddressLookup> lookup_through_android_resolver(
    std::string_view host, const AndroidResolverSettings& settings,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace marlune
