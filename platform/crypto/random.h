#pragma once
// Cryptographically secure random bytes from the system's generator.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// n bytes from the operating system's secure generator. Throws CryptoError when the generator
// fails; there is no fallback to a weaker source.
std::vector<std::uint8_t> secureRandomBytes(std::size_t n);

// Fills the buffer; same failure rule.
void secureRandomFill(std::uint8_t* out, std::size_t n);

}  // namespace platform
