#pragma once

// The SOCKS5 exchange behind resolve_through_tor (api.h), in pieces that the
// tests can reach. Not part of the library's interface: the rest of velmo calls
// resolve_through_tor.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmo {

/// How long one resolution may take in all, connection included. Tor may have
/// to build a circuit first, so the wait is generous; but a proxy that accepts
/// the connection and then stays silent must not hang velmo for ever.
inline constexpr std::chrono::milliseconds RESOLVE_DEADLINE = std::chrono::seconds(120);

/// SOCKS5 method selection offering "no authentication" only.
std::string socks_greeting();

/// Tor's RESOLVE request (command 0xF0) for `host_name`, as a domain name with
/// port 0. Throws ValidationError for an empty name or one over 255 bytes, the
/// most that the request's length byte can give.
std::string socks_resolve_request(std::string_view host_name);

/// Accepts the proxy's 2-byte method choice when it is SOCKS5 with "no
/// authentication". Throws TransportError whose text is the reason alone.
void check_socks_method_choice(std::string_view reply);

/// Number of bytes of a RESOLVE reply, given its first 4 bytes, when it
/// carries an IPv4 address; throws as parse_socks_resolve_reply does for a
/// header that already tells the answer is of no use.
std::size_t socks_resolve_reply_size(std::string_view header);

/// The IPv4 address in a RESOLVE reply as dotted text ("203.0.113.10").
/// Throws TransportError whose text is the reason alone: the failure code's
/// meaning, a reply that is short or not SOCKS5, or an answer that is not one
/// IPv4 address.
std::string parse_socks_resolve_reply(std::string_view reply);

/// resolve_through_tor against the SOCKS port `port` of 127.0.0.1, giving up
/// after `deadline`.
std::string resolve_through_socks_port(const std::string& host_name, std::uint16_t port,
                                       std::chrono::milliseconds deadline);

}  // namespace velmo
