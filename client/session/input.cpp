/*
 * Turns typed menu answers into choice numbers, comparing the digits as strings so that a long
 * number is rejected before any conversion could overflow.
 */
#include "session/input.h"

#include <string>

#include "platform/console.h"
#include "tunnel/tunnel.h"

namespace velmo {

std::optional<int> parse_choice(std::string_view answer, int choices) {
    if (answer.empty()) {
        return std::nullopt;
    }
    for (char c : answer) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    // Leading zeros are dropped, so "007" is read as 7; an answer made only of zeros is 0 and is
    // refused.
    size_t first = answer.find_first_not_of('0');
    if (first == std::string_view::npos || choices < 1) {
        return std::nullopt;
    }
    std::string_view digits = answer.substr(first);
    std::string limit = std::to_string(choices);
    // Digit strings of the same length compare like numbers. With choices 4, "5" is refused by
    // comparison and "12" by its length, without calling stoi.
    if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit)) {
        return std::nullopt;
    }
    return std::stoi(std::string(digits));
}

int get_input(int choices) {
    while (true) {
        // News of the tunnel shows while the user thinks.
        std::string answer = read_line_watching("\n>> ", tunnel_watch_fd, report_tunnel_events);
        if (auto choice = parse_choice(answer, choices)) {
            return *choice;
        }
        print_line(
            "\n[-] Unknown option, please enter a number that corresponts to one of the options "
            "above.");
    }
}

}  // namespace velmo
