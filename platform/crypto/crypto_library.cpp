#include "platform/crypto/crypto_library.h"

#include <openssl/crypto.h>

#include <mutex>

namespace platform {

void ensureCryptoLibrary() {
  static std::once_flag once;
  // The first start decides whether the exit handler is registered; later starts (the HTTP
  // client's own included) keep that choice.
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

}  // namespace platform
