#include "Beacon/Internals/Model/BCLogIdentity.h"

#include "Beacon/Internals/Model/BCAbstractLog.h"
#include "Beacon/Internals/Model/BCLog.h"
#include "platform/data/json.h"

namespace {

constexpr const char* kIdKey = "id";

}  // namespace

bool BCIsSameLog(const BCLog& a, const BCLog& b) {
  if (&a == &b) return true;
  if (a.type() != b.type()) return false;
  // Copies of one log without an id of its own share their local id; two equal logs do not.
  const auto* first = dynamic_cast<const BCAbstractLog*>(&a);
  const auto* second = dynamic_cast<const BCAbstractLog*>(&b);
  if (first != nullptr && second != nullptr && first->localId() && second->localId())
    return first->localId() == second->localId();
  const BCJSONObject firstJson = a.serializeToDictionary();
  const BCJSONObject secondJson = b.serializeToDictionary();
  const auto firstId = firstJson.find(kIdKey);
  const auto secondId = secondJson.find(kIdKey);
  if (firstId != firstJson.end() || secondId != secondJson.end())
    return firstId != firstJson.end() && secondId != secondJson.end() && *firstId == *secondId;
  return firstJson == secondJson;
}
