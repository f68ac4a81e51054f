/*
 * Writes ZIP archives as raw little-endian bytes for tests. The crc32_of and deflated functions
 * prepare entry fields and data, and build_zip lays them out. It writes every local header and its
 * data first, then a central directory in the requested order, then the end record that locates
 * that directory. Header fields come straight from each ZipEntry, so a test can make the headers
 * disagree with the data.
 */
#include "api/zip_builder.h"

#include <zlib.h>

#include <array>
#include <stdexcept>

namespace velmo::test {

namespace {

// Only the low 16 bits of value are written, low byte first, so a name longer than 65535 bytes
// gets a wrapped length field.
void put16(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

constexpr std::uint32_t DOS_TIME = (12u << 11) | (30u << 5);                  // 12:30:00
constexpr std::uint32_t DOS_DATE = ((2024u - 1980u) << 9) | (5u << 5) | 17u;  // 2024-05-17

}  // namespace

std::uint32_t crc32_of(std::string_view data) {
    // Built once on first call: a byte-at-a-time table for the reflected CRC-32 that ZIP headers
    // carry.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

std::string deflated(std::string_view data) {
    z_stream stream{};
    // Negative window bits ask zlib for a raw deflate stream with no zlib header or trailer, which
    // is what ZIP method 8 stores.
    if (deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound sizes the buffer so one Z_FINISH call can finish the whole input, which is why
    // anything but Z_STREAM_END is treated as failure.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int result = deflate(&stream, Z_FINISH);
    // Trimmed before deflateEnd because total_out is read from the stream.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("deflate failed");
    }
    return out;
}

std::string build_zip(const std::vector<ZipEntry>& entries,
                      const std::vector<std::size_t>& central_order) {
    std::string out;
    std::vector<std::uint32_t> offsets;
    for (const ZipEntry& e : entries) {
        // Each local header's offset is kept, so central entries written in any order still point
        // at their own local header.
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, e.flags);
        put16(out, e.method);
        put16(out, DOS_TIME);
        put16(out, DOS_DATE);
        put32(out, e.crc.value_or(crc32_of(e.data)));
        // The compressed-size field is always the length of data as given, because data is already
        // stored in its final form.
        put32(out, static_cast<std::uint32_t>(e.data.size()));
        put32(out, e.size.value_or(static_cast<std::uint32_t>(e.data.size())));
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, 0);
        out += e.name;
        out += e.data;
    }
    std::vector<std::size_t> order = central_order;
    // An empty central_order means the identity order, so callers cannot ask for an empty central
    // directory while there are entries.
    if (order.empty()) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            order.push_back(i);
        }
    }
    auto central_start = static_cast<std::uint32_t>(out.size());
    for (std::size_t i : order) {
        const ZipEntry& e = entries[i];
        put32(out, 0x02014b50);
        // The high byte 3 marks Unix as the maker, so readers take the upper half of the external
        // attributes as the mode.
        put16(out, e.unix_mode ? (3u << 8) | 20u : 20u);
        put16(out, 20);
        put16(out, e.flags);
        put16(out, e.method);
        put16(out, DOS_TIME);
        put16(out, DOS_DATE);
        put32(out, e.crc.value_or(crc32_of(e.data)));
        put32(out, static_cast<std::uint32_t>(e.data.size()));
        put32(out, e.size.value_or(static_cast<std::uint32_t>(e.data.size())));
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, 0);  // extra field
        put16(out, 0);  // comment
        put16(out, 0);  // disk
        put16(out, 0);  // internal attributes
        put32(out, e.unix_mode ? *e.unix_mode << 16 : 0);
        put32(out, offsets[i]);
        out += e.name;
    }
    auto central_size = static_cast<std::uint32_t>(out.size()) - central_start;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // Both entry counts follow order, not entries, so a repeated or omitted index changes them.
    put16(out, static_cast<std::uint32_t>(order.size()));
    put16(out, static_cast<std::uint32_t>(order.size()));
    put32(out, central_size);
    put32(out, central_start);
    put16(out, 0);
    return out;
}

}  // namespace velmo::test
