/*
 * Fills buffers from OpenSSL's secure generator after making sure the library is started. Requests
 * larger than INT_MAX are split into chunks, because RAND_bytes takes an int count.
 */
#include "platform/crypto/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <string>

#include "platform/crypto/crypto_library.h"

namespace platform {

Result<void> secureRandomFill(std::uint8_t* out, std::size_t n) {
  ensureCryptoLibrary();
  while (n > 0) {
    int chunk = n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) {
      // The reason comes from OpenSSL's error queue, or stays "unknown error" when the queue is
      // empty.
      unsigned long code = ERR_get_error();
      char reason[256] = "unknown error";
      if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
      return Error(kCryptoErrorDomain, 1, std::string("secure random generator failed: ") + reason);
    }
    out += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
  return {};
}

Result<std::vector<std::uint8_t>> secureRandomBytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  // Zero bytes need no call to the generator.
  if (n > 0) {
    if (auto filled = secureRandomFill(bytes.data(), n); !filled) return std::move(filled).error();
  }
  return bytes;
}

}  // namespace platform
