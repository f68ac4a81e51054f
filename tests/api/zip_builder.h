#pragma once

// Builds ZIP archives byte by byte, so that tests can state exactly what an
// archive holds: odd names, flags, methods, checksums, attributes, order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::test {

/// General-purpose flag bit 11: the entry's name is UTF-8.
inline constexpr std::uint16_t ZIP_UTF8_NAME = 1u << 11;
/// General-purpose flag bit 0: the entry is encrypted.
inline constexpr std::uint16_t ZIP_ENCRYPTED = 1u << 0;

struct ZipEntry {
    std::string name;  ///< raw name bytes
    std::string data;  ///< bytes as stored (already compressed when method != 0)
    std::uint16_t flags = 0;
    std::uint16_t method = 0;  ///< 0 stored, 8 deflated, ...
    /// CRC-32 written to both headers; by default that of `data`.
    std::optional<std::uint32_t> crc;
    /// Uncompressed size written to both headers; by default the size of `data`.
    std::optional<std::uint32_t> size;
    /// Unix mode in the central directory's external attributes (made by Unix).
    std::optional<std::uint32_t> unix_mode;
};

std::uint32_t crc32_of(std::string_view data);

/// `data` as a raw deflate stream (method 8), as zlib writes it.
std::string deflated(std::string_view data);

/// An archive holding `entries`: local headers in the order given, central
/// directory in `central_order` (indexes into `entries`; by default the same).
std::string build_zip(const std::vector<ZipEntry>& entries,
                      const std::vector<std::size_t>& central_order = {});

}  // namespace velmo::test
