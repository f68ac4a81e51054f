#pragma once

// A checkout or build tree that lives in /tmp stays visible in the sandbox's
// private /tmp, read-only (tests/harness/sandbox). Tests that look at or empty
// /tmp leave those entries alone.

#include <cstdlib>
#include <string>
#include <string_view>

namespace velmo::test {

/// True for "/tmp/NAME" when the sandbox kept NAME from the host's /tmp.
inline bool kept_from_host(std::string_view path) {
    constexpr std::string_view tmp = "/tmp/";
    const char* kept = std::getenv("VELMO_KEPT_TMP");
    if (kept == nullptr || path.substr(0, tmp.size()) != tmp) {
        return false;
    }
    std::string_view name = path.substr(tmp.size());
    std::string_view names = kept;
    while (!names.empty()) {
        size_t end = names.find('/');
        if (names.substr(0, end) == name) {
            return true;
        }
        names = end == std::string_view::npos ? std::string_view() : names.substr(end + 1);
    }
    return false;
}

}  // namespace velmo::test
