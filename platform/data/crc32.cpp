/*
 * Computes the archives' CRC-32 by passing the bytes to zlib's crc32_z.
 */
#include "platform/data/crc32.h"

#include <zlib.h>

namespace platform {

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
  return static_cast<std::uint32_t>(::crc32_z(crc, data, size));
}

}  // namespace platform
