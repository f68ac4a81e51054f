#pragma once

// Not part of the library's interface: the shipped launcher cannot reach these.

#include <string>

namespace velmo {

/// How long one API call may take to connect, and how long its answer may
/// stall (under 1 byte/s) before the call is a transport failure.
struct TransferLimits {
    long connect_seconds;
    long stall_seconds;
};

/// Generous, because Tor circuits can be slow; still, no call hangs for ever.
inline constexpr TransferLimits API_TRANSFER_LIMITS{120, 120};

/// One HTTPS GET through Tor; returns the body whatever the HTTP status.
/// Throws TransportError, whose text names the kind of failure only.
std::string https_get(const std::string& url, const TransferLimits& limits);

}  // namespace velmo
