#pragma once
// The one error type of the crypto layer: a primitive that cannot do its job says so, it never
// answers weaker material in its place.

#include <stdexcept>
#include <string>

namespace platform {

class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace platform
