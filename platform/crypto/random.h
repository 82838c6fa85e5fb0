#pragma once
// Cryptographically secure random bytes from the system's generator.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/data/result.h"

namespace platform {

// n bytes from the operating system's secure generator, or an error (domain kCryptoErrorDomain)
// naming why the generator failed; there is no fallback to a weaker source.
Result<std::vector<std::uint8_t>> secureRandomBytes(std::size_t n);

// Fills the buffer; same failure rule (on failure the buffer's contents are unspecified).
Result<void> secureRandomFill(std::uint8_t* out, std::size_t n);

}  // namespace platform
