#pragma once

#include <string>
#include <string_view>

namespace velmo {

/// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

/// Every non-overlapping occurrence of `from`, found left to right in one pass,
/// replaced by `to`; the inserted text is not searched again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

/// Turns "\r\n" and lone "\r" line ends into "\n".
std::string normalize_line_ends(std::string_view text);

/// Full Unicode lower-case mapping of UTF-8 text. Throws ValidationError when
/// `text` is not UTF-8.
std::string to_lower_unicode(std::string_view text);

/// True when the UTF-8 `text` holds a Unicode white-space character.
bool contains_unicode_space(std::string_view text);

/// `text` as it may be shown on a terminal: C0 controls and DEL become "\x1b"
/// and the like, C1 controls (U+0080 to U+009F) "\u009b" and the like, and
/// every byte of invalid UTF-8 "\xff" and the like. Everything else is kept.
std::string display_text(std::string_view text);

/// display_text for each line of `text`, keeping its "\n" line ends.
std::string display_lines(std::string_view text);

}  // namespace velmo
