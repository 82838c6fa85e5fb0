// The cryptography library stays usable while the process exits: objects torn down at exit end
// threads (queue workers) that may still make random bytes or digests.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"

namespace {

// Exit handlers run in the reverse order of their registration: this one, registered before the
// library's first use, runs after anything the library registers then.
void useTheLibraryFromAThreadDuringExit() {
  int code = 0;
  std::thread late([&code] {
    std::uint8_t bytes[16] = {};
    if (!platform::secureRandomFill(bytes, sizeof bytes)) code = 3;
    platform::sha256(bytes);  // ends the process itself if the library cannot digest
  });
  late.join();
  std::_Exit(code);
}

TEST(CryptoLibrary, StaysUpForThreadsThatRunDuringExit) {
  // A fresh process, so the library's first use comes after the handler's registration.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(useTheLibraryFromAThreadDuringExit);
        std::uint8_t first[8] = {};
        if (!platform::secureRandomFill(first, sizeof first)) std::_Exit(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
