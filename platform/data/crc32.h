#pragma once
// CRC-32 (IEEE 802.3, the zlib/PNG polynomial): the integrity check of stored archives.

#include <cstddef>
#include <cstdint>

namespace platform {

// `crc` continues an earlier sum; start with 0.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0);

}  // namespace platform
