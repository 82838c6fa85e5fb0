#include "platform/crypto/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "platform/crypto/crypto_library.h"
#include "platform/log/system_log.h"

namespace platform {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  ensureCryptoLibrary();
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    // Hashing bytes in memory has no outside cause to fail for: only a broken crypto library
    // gets here, and no caller could go on meaningfully without the digest.
    systemLog(SystemLogPriority::Critical, "platform", "the crypto library cannot compute SHA-256");
    std::abort();
  }
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  return sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string hexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string sha256Hex(std::span<const std::uint8_t> bytes) { return hexLower(sha256(bytes)); }

std::string sha256Hex(std::string_view bytes) { return hexLower(sha256(bytes)); }

}  // namespace platform
