#pragma once

// A checkout or build tree that lives in /tmp stays visible in the sandbox's
// private /tmp, read-only (tests/harness/sandbox). Tests that look at or empty
// /tmp leave those entries alone.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

/// What `ls -A /tmp` shows, but for what the sandbox kept from the host.
inline std::string tmp_listing() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        if (!kept_from_host(entry.path().string())) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    std::string listing;
    for (const std::string& name : names) {
        listing += name + "\n";
    }
    return listing;
}

}  // namespace velmo::test
