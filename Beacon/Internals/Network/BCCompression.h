#pragma once
// gzip of request bodies (zlib: default level, deflate, 15-bit window with gzip framing, memory
// level 8). Bodies of kBCCompressionThreshold bytes or more are sent compressed.

#include <cstddef>
#include <optional>
#include <string>

inline constexpr std::size_t kBCCompressionThreshold = 1400;

class BCCompression {
 public:
  BCCompression() = delete;
  // The gzip form of the bytes; nullopt for empty input or when zlib fails (logged).
  static std::optional<std::string> compressData(const std::string& data);
};
