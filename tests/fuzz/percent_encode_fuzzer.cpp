// percent_encode and credentials_query on any bytes: the result holds only
// unreserved characters and "%XX", keeps every unreserved byte as it is,
// decodes back to the input, and keeps each value inside its path segment.
// Input: user name, 0xFF, password.

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/transport.h"
#include "support.h"

namespace {

using velmo::fuzz::shown;

bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int upper_hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

/// Decodes `encoded`, checking its form on the way.
std::string decode_checked(const std::string& encoded, const std::string& input) {
    std::string decoded;
    for (size_t i = 0; i < encoded.size(); ++i) {
        char c = encoded[i];
        if (c != '%') {
            FUZZ_CHECK(unreserved(c), "reserved character " + shown(std::string(1, c)) + " in " +
                                          shown(encoded) + " for " + shown(input));
            decoded.push_back(c);
            continue;
        }
        FUZZ_CHECK(i + 2 < encoded.size() && upper_hex_value(encoded[i + 1]) >= 0 &&
                       upper_hex_value(encoded[i + 2]) >= 0,
                   "% without two upper-case hex digits in " + shown(encoded));
        char byte = static_cast<char>(upper_hex_value(encoded[i + 1]) * 16 +
                                      upper_hex_value(encoded[i + 2]));
        FUZZ_CHECK(!unreserved(byte), "unreserved byte encoded in " + shown(encoded));
        decoded.push_back(byte);
        i += 2;
    }
    return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string whole(reinterpret_cast<const char*>(data), size);
    std::string encoded = velmo::percent_encode(whole);
    FUZZ_CHECK(decode_checked(encoded, whole) == whole, "does not decode back: " + shown(whole));

    std::vector<std::string> fields = velmo::fuzz::split_fields(data, size, 2);
    const std::string& username = fields[0];
    const std::string& password = fields[1];
    const std::string prefix = "serversdetail/username/";
    std::string query = velmo::credentials_query(prefix, username, password);
    std::string detail = "query " + shown(query);
    FUZZ_CHECK(query.find_first_of("?#") == std::string::npos, detail);
    FUZZ_CHECK(query.compare(0, prefix.size(), prefix) == 0, detail);
    FUZZ_CHECK(query.size() >= prefix.size() + 5 && query.substr(query.size() - 5) == ".json",
               detail);
    // Between prefix and ".json" exactly three segments: user, "password", password.
    std::string middle = query.substr(prefix.size(), query.size() - prefix.size() - 5);
    size_t first = middle.find('/');
    FUZZ_CHECK(first != std::string::npos, detail);
    size_t second = middle.find('/', first + 1);
    FUZZ_CHECK(second != std::string::npos, detail);
    FUZZ_CHECK(middle.find('/', second + 1) == std::string::npos, detail);
    FUZZ_CHECK(middle.substr(first + 1, second - first - 1) == "password", detail);
    FUZZ_CHECK(decode_checked(middle.substr(0, first), username) == username, detail);
    FUZZ_CHECK(decode_checked(middle.substr(second + 1), password) == password, detail);
    return 0;
}
