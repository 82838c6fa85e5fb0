#pragma once
// AES-256 in CBC mode with PKCS#7 padding (the telemetry encrypter's cipher).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/data/result.h"

namespace platform {

class Aes256Cbc {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kBlockSize = 16;  // also the initialisation vector's size

  // Encrypts with PKCS#7 padding; the output is a whole number of blocks, at least one. An error
  // when the cipher itself fails or the plaintext is beyond what it takes (2 GiB). Throws
  // std::invalid_argument (a caller's mistake) for a key that is not 32 bytes or a vector that is
  // not 16.
  static Result<std::vector<std::uint8_t>> encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                                   std::span<const std::uint8_t> plaintext);

  // Decrypts and strips the padding. An error for input that is not a whole number of blocks,
  // is empty, or whose padding is wrong (a wrong key usually shows up this way).
  // Throws std::invalid_argument for a key or vector of the wrong size.
  static Result<std::vector<std::uint8_t>> decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                                   std::span<const std::uint8_t> ciphertext);
};

}  // namespace platform
