// parse_choice: an answer is accepted exactly when it is ASCII digits only
// with a value from 1 to `choices`, whatever its length, and then its value
// is returned. Input: `choices` as 4 bytes (little-endian, signed), then the
// answer.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "session/input.h"
#include "support.h"

namespace {

/// Reads the digits one by one and stops as soon as the value passes
/// `choices`, so that no value ever grows past what 64 bits hold.
std::optional<int> expected_choice(const std::string& answer, int choices) {
    if (answer.empty()) {
        return std::nullopt;
    }
    for (char c : answer) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    long long value = 0;
    for (char c : answer) {
        value = value * 10 + (c - '0');
        if (value > choices) {
            return std::nullopt;
        }
    }
    if (value < 1) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) {
        return 0;
    }
    uint32_t raw = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                   static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    int choices = raw <= INT_MAX ? static_cast<int>(raw)
                                 : static_cast<int>(static_cast<long long>(raw) - 4294967296LL);
    std::string answer(reinterpret_cast<const char*>(data) + 4, size - 4);
    std::optional<int> got = velmo::parse_choice(answer, choices);
    std::optional<int> expected = expected_choice(answer, choices);
    FUZZ_CHECK(got == expected, "answer " + velmo::fuzz::shown(answer) + " with choices " +
                                    std::to_string(choices) + ": got " +
                                    (got ? std::to_string(*got) : "rejected") + ", expected " +
                                    (expected ? std::to_string(*expected) : "rejected"));
    return 0;
}
