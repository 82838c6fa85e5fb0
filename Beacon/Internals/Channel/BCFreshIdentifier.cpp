#include "Beacon/Internals/Channel/BCFreshIdentifier.h"

#include <atomic>
#include <cstdint>

#include "Beacon/Internals/Util/BCLogger.h"
#include "platform/crypto/uuid.h"

std::string BCFreshIdentifier(const char* fallbackPrefix) {
  auto uuid = platform::uuidV4String();
  if (uuid) return std::move(uuid).value();
  static std::atomic<std::uint64_t> counter{0};
  BCLogError(kBCLogTag, "Cannot make a random identifier: " + uuid.errorMessage());
  return std::string(fallbackPrefix) + "-" + std::to_string(++counter);
}
