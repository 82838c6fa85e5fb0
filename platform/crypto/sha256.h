#pragma once
// SHA-256 digests, as raw bytes or as 64 lower-case hexadecimal digits.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);

// The digest as lower-case hex ("%02x" per byte), always 64 characters.
std::string sha256Hex(std::span<const std::uint8_t> bytes);
std::string sha256Hex(std::string_view bytes);

// Lower-case hex of any byte run.
std::string hexLower(std::span<const std::uint8_t> bytes);

}  // namespace platform
