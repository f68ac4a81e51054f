// SHA-256 digests as root's sha256sum prints them, which the firewall
// install step compares with velmo's.

#include "platform/digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "harness/temp_dir.h"
#include "platform/child_support.h"

namespace velmo {
namespace {

struct DigestCase {
    std::string name;
    std::string bytes;
    std::string digest;
};

/// 1 MiB of the bytes 0 to 255 in turn.
std::string every_byte_value() {
    std::string bytes(1 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i & 0xFF);
    }
    return bytes;
}

// Catches a wrong or truncated digest, capital or missing hex digits, input
// cut at a NUL byte or a block boundary.
TEST(Sha256Hex, MatchesKnownDigests) {
    const DigestCase cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"1 MiB of zeros", std::string(1 << 20, '\0'),
         "30e14955ebf1352266dc2ff8067e68104607e750abb9d3b36582b8af909fcb58"},
        {"1 MiB of every byte value", every_byte_value(),
         "fbbab289f7f94b25736c58be46a994c441fd02552cc6022352e3d86d2fab7c83"},
    };
    for (const DigestCase& c : cases) {
        EXPECT_EQ(sha256_hex(c.bytes), c.digest) << c.name;
    }
}

/// What sha256sum prints for the content of `path`, without the file name.
std::string sha256sum_of(const std::string& path) {
    std::string command = "sha256sum < '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return "<no sha256sum>";
    }
    char line[128] = {};
    std::string digest = std::fgets(line, sizeof line, pipe) ? line : "";
    pclose(pipe);
    return digest.substr(0, digest.find(' '));
}

// Catches a digest that differs from the one root's sha256sum computes for
// the same bytes, which would make root refuse every firewall file.
TEST(Sha256Hex, AgreesWithSha256sum) {
    test::TempDir dir;
    std::random_device entropy;
    unsigned seed = entropy();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (size_t size : {size_t{1}, size_t{55}, size_t{64}, size_t{65537}, size_t{300001}}) {
        std::string bytes(size, '\0');
        for (char& byte : bytes) {
            byte = static_cast<char>(random() & 0xFF);
        }
        std::string path = dir / "bytes";
        support::spill(path, bytes);
        EXPECT_EQ(sha256_hex(bytes), sha256sum_of(path)) << size << " bytes";
    }
}

}  // namespace
}  // namespace velmo
