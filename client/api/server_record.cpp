/*
 * Validates the address, port and proto of a server record, all kept as text. server_endpoint
 * reads the three members, throwing ValidationError when one is missing or not a string.
 * validate_server_values then checks address, port and proto in that order against the checkers
 * here.
 */
#include "api/server_record.h"

#include <arpa/inet.h>

#include "platform/errors.h"

namespace velmo {

namespace {

bool is_ipv4_literal(std::string_view text) {
    int parts = 0;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string_view part = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || part.size() > 3 ||
            part.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoi(std::string(part)) > 255) {
            return false;
        }
        ++parts;
        if (dot == std::string_view::npos) {
            return parts == 4;
        }
        start = dot + 1;
    }
}

bool is_ipv6_literal(std::string_view text) {
    // A NUL would cut the c_str copy short, so inet_pton would judge only a prefix. 45 characters
    // is the longest text form of an IPv6 address.
    if (text.find('\0') != std::string_view::npos || text.size() > 45) {
        return false;
    }
    in6_addr address;
    return inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

/// A host name in its standard form: dot-separated labels of 1 to 63 ASCII
/// letters, digits and hyphens, none starting or ending with a hyphen, at most
/// 253 characters in all and no trailing dot.
bool is_host_name(std::string_view text) {
    if (text.empty() || text.size() > 253) {
        return false;
    }
    size_t start = 0;
    // Each pass takes the text up to the next dot, so a trailing or doubled dot leaves an empty
    // label and fails.
    while (true) {
        size_t dot = text.find('.', start);
        std::string_view label = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
            label.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                    "0123456789-") != std::string_view::npos) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

// Returns a reference into server, valid only while that record lives; server_endpoint copies each
// one at once.
const std::string& text_member(const ServerRecord& server, const char* member) {
    if (!server.is_object() || !server.contains(member)) {
        throw ValidationError(std::string("server record: no ") + member);
    }
    const Json& value = server[member];
    if (!value.is_string()) {
        throw ValidationError(std::string("server record: ") + member + " is not text");
    }
    return value.get_ref<const std::string&>();
}

}  // namespace

bool is_address_literal(std::string_view address) {
    return is_ipv4_literal(address) || is_ipv6_literal(address);
}

bool is_valid_address(std::string_view address) {
    return is_ipv4_literal(address) || is_ipv6_literal(address) || is_host_name(address);
}

bool is_valid_port(std::string_view port) {
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    // Five digits at most cannot overflow int; "0" and "65536" still fail the range test.
    int value = std::stoi(std::string(port));
    return value >= 1 && value <= 65535;
}

bool is_valid_proto(std::string_view proto) {
    return proto == "udp" || proto == "tcp";
}

void validate_server_values(std::string_view address, std::string_view protocol,
                            std::string_view port) {
    if (!is_valid_address(address)) {
        throw ValidationError("server record: address is not an IP address or host name");
    }
    if (!is_valid_port(port)) {
        throw ValidationError("server record: port is not a number from 1 to 65535");
    }
    if (!is_valid_proto(protocol)) {
        throw ValidationError("server record: proto is neither udp nor tcp");
    }
}

ServerEndpoint server_endpoint(const ServerRecord& server) {
    ServerEndpoint endpoint;
    endpoint.address = text_member(server, "address");
    endpoint.port = text_member(server, "port");
    endpoint.proto = text_member(server, "proto");
    validate_server_values(endpoint.address, endpoint.proto, endpoint.port);
    return endpoint;
}

}  // namespace velmo
