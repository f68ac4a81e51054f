#pragma once

// Not part of the library's interface: the shipped launcher cannot reach these.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmo {

/// How long one API call may take to connect, how long its answer may stall
/// (under 1 byte/s) before the call is a transport failure, and how large the
/// answer's body may grow (after transfer compression is undone).
struct TransferLimits {
    long connect_seconds;
    long stall_seconds;
    std::size_t body_bytes;
};

/// Generous, because Tor circuits can be slow; still, no call hangs for ever.
/// No answer of the service comes near 1 MiB, and a larger one would only
/// fill memory.
inline constexpr TransferLimits API_TRANSFER_LIMITS{120, 120, 1 << 20};

/// One HTTPS GET through Tor for the API operation `operation`; returns the
/// body whatever the HTTP status. Throws TransportError, whose text names the
/// kind of failure only, or ProtocolError for a body over the limit.
std::string https_get(const std::string& url, const TransferLimits& limits,
                      std::string_view operation);

}  // namespace velmo
