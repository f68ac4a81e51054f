#pragma once

#include <optional>
#include <string_view>

namespace velmo {

/// The number typed in `answer` when it is ASCII digits only, greater than 0
/// and at most `choices`; nothing otherwise. Numbers of any length compare
/// correctly.
std::optional<int> parse_choice(std::string_view answer, int choices);

/// Asks with "\n>> " until the user types a number from 1 to `choices`.
/// Throws InputEnded when the input ends.
int get_input(int choices);

}  // namespace velmo
