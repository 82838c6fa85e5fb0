#include "Beacon/Internals/Model/BCLogIdentity.h"

#include "Beacon/Internals/Model/BCLog.h"
#include "platform/data/json.h"

namespace {

constexpr const char* kIdKey = "id";

}  // namespace

bool BCIsSameLog(const BCLog& a, const BCLog& b) {
  if (&a == &b) return true;
  if (a.type() != b.type()) return false;
  const BCJSONObject first = a.serializeToDictionary();
  const BCJSONObject second = b.serializeToDictionary();
  const auto firstId = first.find(kIdKey);
  const auto secondId = second.find(kIdKey);
  if (firstId != first.end() || secondId != second.end())
    return firstId != first.end() && secondId != second.end() && *firstId == *secondId;
  return first == second;
}
