#pragma once

#include <string>
#include <string_view>

#include "api/api.h"

namespace velmo {

/// An IPv4 or IPv6 address literal, or a host name of at most 253 characters:
/// dot-separated labels of 1 to 63 ASCII letters, digits and "-", no label
/// starting or ending with "-".
bool is_valid_address(std::string_view address);
/// An IPv4 or IPv6 address literal: no name to resolve.
bool is_address_literal(std::string_view address);
/// 1 to 5 decimal digits with a value from 1 to 65535.
bool is_valid_port(std::string_view port);
/// Exactly "udp" or "tcp".
bool is_valid_proto(std::string_view proto);

/// Throws ValidationError unless all three values have their valid forms.
void validate_server_values(std::string_view address, std::string_view protocol,
                            std::string_view port);

/// The address, port and proto of `server` as text, validated. Throws
/// ValidationError for a missing, non-text or invalid member.
struct ServerEndpoint {
    std::string address;
    std::string port;
    std::string proto;
};
ServerEndpoint server_endpoint(const ServerRecord& server);

}  // namespace velmo
