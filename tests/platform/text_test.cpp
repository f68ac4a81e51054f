// How text from the service is shown on the terminal.

#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"

namespace velmo {
namespace {

struct DisplayCase {
    const char* what;
    std::string text;
    std::string shown;
};

// Catches a control sequence reaching the terminal (clear the screen, move the
// cursor, set the window title, hide text), in its 7-bit (ESC) or 8-bit (C1)
// form, and invalid UTF-8 passed on for the terminal to guess at.
TEST(DisplayText, MakesControlsAndInvalidBytesVisible) {
    const DisplayCase cases[] = {
        {"clear the screen", "\x1b[2J\x1b[HAlpha", "\\x1b[2J\\x1b[HAlpha"},
        {"move the cursor up", "Alpha\x1b[1A\x1b[2K", "Alpha\\x1b[1A\\x1b[2K"},
        {"window title (OSC)", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"concealed text", "Al\x1b[8mhidden\x1b[0mpha", "Al\\x1b[8mhidden\\x1b[0mpha"},
        {"C1 CSI",
         "\xc2\x9b"
         "2J",
         "\\u009b2J"},
        {"C1 OSC to ST",
         "\xc2\x9d"
         "0;t\xc2\x9c",
         "\\u009d0;t\\u009c"},
        {"next line and the last C1", "\xc2\x85\xc2\x9f", "\\u0085\\u009f"},
        {"C0 controls", std::string("a\0b\tc\nd\re\bf", 11), "a\\x00b\\x09c\\x0ad\\x0de\\x08f"},
        {"unit separator and DEL", "\x1f\x7f", "\\x1f\\x7f"},
        {"a lone CSI byte",
         "\x9b"
         "2J",
         "\\x9b2J"},
        {"bytes that are never UTF-8", "\xff\xfe\xc0\xaf", "\\xff\\xfe\\xc0\\xaf"},
        {"a cut-off sequence", "\xe6\x9d", "\\xe6\\x9d"},
        {"an encoded surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    };
    for (const DisplayCase& c : cases) {
        EXPECT_EQ(display_text(c.text), c.shown) << c.what;
    }
}

// Catches printable text altered: accents, CJK, emoji, the first code point
// after the C1 range, and the escapes' own characters must pass unchanged.
TEST(DisplayText, KeepsPrintableText) {
    const std::string texts[] = {
        "Alpha 1 (UDP)",
        "Z\xc3\xbcrich",                                      // Zürich
        "\xe6\x9d\xb1\xe4\xba\xac",                           // 東京
        "\xf0\x9f\x87\xae\xf0\x9f\x87\xb8 \xf0\x9f\x9a\x80",  // flag of Iceland, rocket
        "\xc2\xa0\xc2\xa9",                                   // no-break space, copyright sign
        "back\\slash \\x1b",
        "",
    };
    for (const std::string& text : texts) {
        EXPECT_EQ(display_text(text), text);
    }
}

// Catches line ends lost or escaped in multi-line output, or lines not escaped.
TEST(DisplayLines, EscapesEachLineAndKeepsItsLineEnd) {
    EXPECT_EQ(display_lines("one\x1b[2J\ntwo\n\nthree\xc2\x9b"),
              "one\\x1b[2J\ntwo\n\nthree\\u009b");
    EXPECT_EQ(display_lines("last\n"), "last\n");
    EXPECT_EQ(display_lines("cr\r\n"), "cr\\x0d\n");
}

}  // namespace
}  // namespace velmo
