/*
 * Checks parse_choice against a table of answers and menu sizes: the table expects a choice only
 * for an all-digit answer whose value is from 1 to the number of choices, leading zeros allowed,
 * and no choice for signs, spaces, non-ASCII digits, values too big or a menu of zero choices.
 */
#include "session/input.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

struct ChoiceCase {
    const char* answer;
    int choices;
    // std::nullopt where the answer must be rejected.
    std::optional<int> expected;
};

// Catches answers accepted or rejected against the menu's rules, overflow included.
TEST(ParseChoice, AcceptsOnlyPlainNumbersInRange) {
    // Example: "0010" with 9 choices reads as 10, above 9, so it is rejected.
    const ChoiceCase cases[] = {
        {"1", 4, 1},
        {"2", 4, 2},
        {"3", 4, 3},
        {"4", 4, 4},
        {"01", 4, 1},
        {"004", 4, 4},
        {"0", 4, std::nullopt},
        {"00", 4, std::nullopt},
        {"5", 4, std::nullopt},
        {"999999999999999999999999999999", 4, std::nullopt},
        {"4294967297", 4, std::nullopt},
        {"", 4, std::nullopt},
        {" 1", 4, std::nullopt},
        {"1 ", 4, std::nullopt},
        {"+1", 4, std::nullopt},
        {"-1", 4, std::nullopt},
        {"1.0", 4, std::nullopt},
        {"one", 4, std::nullopt},
        {"1\t", 4, std::nullopt},
        {"\xd9\xa1", 4, std::nullopt},
        {"12", 12, 12},
        {"13", 12, std::nullopt},
        {"9", 10, 9},
        {"2", 12, 2},
        {"010", 10, 10},
        {"10", 9, std::nullopt},
        {"100", 99, std::nullopt},
        {"0010", 9, std::nullopt},
        {"0000000000000000000000000000003", 3, 3},
        {"1", 0, std::nullopt},
        {"2147483647", 2147483647, 2147483647},
    };
    for (const ChoiceCase& c : cases) {
        // The message names the failing row, which the compared values alone would not.
        EXPECT_EQ(parse_choice(c.answer, c.choices), c.expected)
            << "answer \"" << c.answer << "\" with " << c.choices << " choices";
    }
}

}  // namespace
}  // namespace velmo
