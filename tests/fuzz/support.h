// Shared by the fuzz targets: property checks that abort (so that libFuzzer
// keeps the input), input splitting, simple reference checks of the valid
// forms, a private /tmp for the writers, and console capture.

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::fuzz {

/// Prints the failed property with the input's fields and aborts.
[[noreturn]] void property_failed(const char* file, int line, const char* condition,
                                  const std::string& detail);

#define FUZZ_CHECK(condition, detail)                                               \
    do {                                                                            \
        if (!(condition)) {                                                         \
            ::velmo::fuzz::property_failed(__FILE__, __LINE__, #condition, detail); \
        }                                                                           \
    } while (false)

/// `text` with every byte outside printable ASCII written as \xNN.
std::string shown(std::string_view text);

/// Splits the input at 0xFF bytes into `count` fields; the last field takes the
/// rest of the input, 0xFF bytes included. Missing fields are empty.
std::vector<std::string> split_fields(const uint8_t* data, size_t size, size_t count);

/// Reference checks of the valid forms, written from their definitions and
/// sharing no code with the client.
bool reference_ipv4(std::string_view text);
bool reference_ipv6(std::string_view text);
bool reference_host_name(std::string_view text);
bool reference_address(std::string_view text);
bool reference_port(std::string_view text);
bool reference_proto(std::string_view text);
bool reference_utf8(std::string_view text);
/// Code points of `text` (well-formed UTF-8) with the Unicode White_Space property.
bool reference_has_white_space(std::string_view text);
/// A C0 control, DEL or a C1 control (U+0080 to U+009F) in `text` (well-formed UTF-8).
bool reference_has_control(std::string_view text);

/// Makes /tmp a fresh tmpfs that only this process sees (private mount
/// namespace; a user namespace when not root). Must run before any thread
/// starts. Returns false, after a notice on standard error, when that is not
/// possible; nothing is mounted then and callers must not touch /tmp.
bool enter_private_tmp();
/// True once enter_private_tmp succeeded.
bool have_private_tmp();
/// Whether `path` is an empty tmpfs: what a fresh private mount looks like.
bool is_fresh_tmpfs(const char* path);
/// Mounts a fresh tmpfs on /etc/ferm in the private mount namespace that
/// enter_private_tmp made, so that the live firewall file is this process's
/// own. False, after a notice, when that cannot be done; aborts when what
/// stands at /etc/ferm afterwards is not that empty tmpfs.
bool enter_private_ferm();

/// Standard output goes to a memory file from the first call on; returns what
/// was printed since the previous call.
std::string take_console_output();

/// Content of a file, or nothing when it cannot be opened (no link is followed).
std::optional<std::string> file_content(const std::string& path);
/// Writes `content` to a new file at `path`, replacing what stood there.
void put_file(const std::string& path, std::string_view content);
/// Removes `path` whatever it is; a directory with everything below it. Never
/// follows a symbolic link, at any depth.
void remove_tree(const std::string& path);

}  // namespace velmo::fuzz
