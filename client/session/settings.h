#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace velmo {

/// Printed once at the start of every session, followed by one more line end.
extern const std::string_view BANNER;
/// The service's API access key, fixed when the installation is built.
extern const std::string_view API_KEY;
/// Origin of the service's API, ending in "/v1/"; fixed when the installation is built.
extern const std::string_view API_BASE_URL;
/// Where the OpenVPN client profile is written.
inline constexpr std::string_view OVPN_CONFIG_FILE = "/tmp/config.ovpn";
/// Sent with every API call, in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 1> HEADERS = {{
    {"User-Agent", "Mozilla/5.0 (Windows NT 6.1; WOW64; rv:64.0) Gecko/20100101 Firefox/64.0"},
}};

/// A tunnel is up: set by the connection monitor, cleared only by disconnect.
extern bool CONNECTED;
/// Debug output is wanted: set once by a session started with "-debug".
extern bool DEBUG;

}  // namespace velmo
