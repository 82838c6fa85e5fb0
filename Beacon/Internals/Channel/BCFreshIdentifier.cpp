/*
 * Returns a random UUID or short random id from the platform; if the platform fails, logs why and
 * returns the prefix with a counter.
 */
#include "Beacon/Internals/Channel/BCFreshIdentifier.h"

#include <atomic>
#include <cstdint>

#include "Beacon/Internals/Util/BCLogger.h"
#include "platform/crypto/uuid.h"

namespace {

std::string fallbackIdentifier(const char* fallbackPrefix, const std::string& why) {
  // One atomic counter serves both functions, so fallbacks from any thread differ: prefix "x"
  // gives "x-1", then "x-2".
  static std::atomic<std::uint64_t> counter{0};
  BCLogError(kBCLogTag, "Cannot make a random identifier: " + why);
  return std::string(fallbackPrefix) + "-" + std::to_string(++counter);
}

}  // namespace

std::string BCFreshIdentifier(const char* fallbackPrefix) {
  auto uuid = platform::uuidV4String();
  if (uuid) return std::move(uuid).value();
  return fallbackIdentifier(fallbackPrefix, uuid.errorMessage());
}

std::string BCFreshShortIdentifier(const char* fallbackPrefix) {
  auto id = platform::shortRandomId();
  if (id) return std::move(id).value();
  return fallbackIdentifier(fallbackPrefix, id.errorMessage());
}
