/*
 * Provides UTF-8 text helpers built on ICU. Validation and scanning step through code points with
 * U8_NEXT. Lower-casing converts to UTF-16 and back, using ICU's two-call pattern: a call with no
 * buffer measures the result, then a second call fills a buffer of exactly that size. Replacement
 * and line-end handling work on plain bytes. display_text escapes anything a terminal could act
 * on.
 */
#include "platform/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

#include "platform/errors.h"

namespace velmo {

namespace {

std::u16string to_utf16(std::string_view text) {
    if (!is_valid_utf8(text)) {
        throw ValidationError("text is not valid UTF-8");
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    // Measuring non-empty text reports U_BUFFER_OVERFLOW_ERROR, which is the expected result here
    // and not a failure.
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        throw ValidationError("text is not valid UTF-8");
    }
    std::u16string wide(static_cast<size_t>(length), u'\0');
    // ICU calls do nothing when they are given a status that already holds an error, so the status
    // must be reset before the real conversion.
    status = U_ZERO_ERROR;
    u_strFromUTF8(wide.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()),
                  &status);
    if (U_FAILURE(status)) {
        throw ValidationError("text is not valid UTF-8");
    }
    return wide;
}

std::string to_utf8(const std::u16string& wide) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // The status from this measuring call is not checked; any real error shows up in the second
    // call.
    u_strToUTF8(nullptr, 0, &length, wide.data(), static_cast<int32_t>(wide.size()), &status);
    std::string text(static_cast<size_t>(length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(text.data(), length, nullptr, wide.data(), static_cast<int32_t>(wide.size()),
                &status);
    if (U_FAILURE(status)) {
        throw ValidationError("text cannot be written as UTF-8");
    }
    return text;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    int32_t i = 0;
    const auto length = static_cast<int32_t>(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    while (i < length) {
        UChar32 c;
        // U8_NEXT moves i past one code point and sets c negative for an ill-formed sequence, so
        // the first bad sequence ends the check.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            return false;
        }
    }
    return true;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    // An empty pattern would be found again at the same start each time and never advance, so the
    // text is returned unchanged.
    if (from.empty()) {
        return std::string(text);
    }
    std::string result;
    size_t start = 0;
    while (true) {
        size_t found = text.find(from, start);
        if (found == std::string_view::npos) {
            break;
        }
        result.append(text.substr(start, found - start));
        result.append(to);
        // Searching continues after the match, so the text inserted from `to` is never searched.
        // For example, "aaa" with "aa"→"b" gives "ba".
        start = found + from.size();
    }
    result.append(text.substr(start));
    return result;
}

std::string normalize_line_ends(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            result.push_back('\n');
            // Only a directly following "\n" is joined to the "\r". For example, "\r\r\n" goes
            // through as "\r" (no "\n" after it), then "\r\n", giving "\n\n".
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            result.push_back(text[i]);
        }
    }
    return result;
}

std::string to_lower_unicode(std::string_view text) {
    std::u16string wide = to_utf16(text);
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale string selects ICU's root rules, so the result does not depend on the
    // user's locale.
    int32_t length =
        u_strToLower(nullptr, 0, wide.data(), static_cast<int32_t>(wide.size()), "", &status);
    std::u16string lower(static_cast<size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    u_strToLower(lower.data(), length, wide.data(), static_cast<int32_t>(wide.size()), "", &status);
    if (U_FAILURE(status)) {
        throw ValidationError("text cannot be lower-cased");
    }
    return to_utf8(lower);
}

bool contains_unicode_space(std::string_view text) {
    int32_t i = 0;
    const auto length = static_cast<int32_t>(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // Invalid bytes are skipped here rather than ending the scan.
        if (c >= 0 && u_isUWhiteSpace(c)) {
            return true;
        }
    }
    return false;
}

std::string display_text(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    // The lambda writes the prefix and then the two lowercase hex digits of the value's low byte.
    auto escape = [](std::string& shown, const char* prefix, unsigned value) {
        shown += prefix;
        shown.push_back(hex[(value >> 4) & 0x0F]);
        shown.push_back(hex[value & 0x0F]);
    };
    std::string shown;
    shown.reserve(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int64_t>(text.size());
    int64_t i = 0;
    while (i < length) {
        const int64_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            // Every byte that U8_NEXT used up for the bad sequence is escaped separately; for
            // example, a lone 0xFF gives "\xff".
            for (int64_t at = start; at < i; ++at) {
                escape(shown, "\\x", bytes[at]);
            }
        } else if (c < 0x20 || c == 0x7F) {
            escape(shown, "\\x", static_cast<unsigned>(c));
        } else if (c >= 0x80 && c <= 0x9F) {
            escape(shown, "\\u00", static_cast<unsigned>(c));
        } else {
            shown.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        }
    }
    return shown;
}

std::string display_lines(std::string_view text) {
    std::string shown;
    size_t start = 0;
    while (true) {
        // Lines are split on '\n' before escaping, because display_text would turn the "\n" into
        // "\x0a". Text ending in "\n" finishes with display_text(""), which adds nothing.
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            shown += display_text(text.substr(start));
            return shown;
        }
        shown += display_text(text.substr(start, end - start));
        shown += '\n';
        start = end + 1;
    }
}

}  // namespace velmo
