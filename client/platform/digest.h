#pragma once

#include <string>
#include <string_view>

namespace velmo {

/// The SHA-256 of `bytes` as 64 lowercase hexadecimal digits, as sha256sum
/// prints it.
std::string sha256_hex(std::string_view bytes);

}  // namespace velmo
