// The common-schema form of an event: the typed properties become the log's data, dotted keys
// nested objects, and the metadata tree records the type ids of the numbers and dates.
#include <cmath>

#include "Beacon/Internals/Model/BCCommonSchemaLog.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "BeaconAnalytics/Model/BCAnalyticsConstants.h"
#include "BeaconAnalytics/Model/BCEventLog.h"

namespace {

// Key of the string property that names the schema of the "baseData" properties.
constexpr const char* kBaseType = "baseType";
constexpr const char* kBaseData = "baseData";
// Key under which a metadata node keeps the map of its child nodes and type ids.
constexpr const char* kMetadataField = "f";

// A text shorter than the prefix compares unequal, so the answer is false and nothing is thrown.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Always returns at least one segment: "" gives {""}, "a..b" gives {"a", "", "b"}, and "a." ends
// with an empty segment.
std::vector<std::string> splitAtDots(const std::string& name) {
  std::vector<std::string> segments(1);
  for (char c : name) {
    if (c == '.')
      segments.emplace_back();
    else
      segments.back().push_back(c);
  }
  return segments;
}

// The map under "f" of a metadata node, created when missing.
platform::ValueDictionary& metadataFields(platform::ValueDictionary& node) {
  // operator[] inserts an empty value for a missing key; that value, or any other non-dictionary
  // value, is then replaced by a dictionary.
  auto& entry = node[kMetadataField];
  if (!entry.asDictionary()) entry = platform::Value::dictionary();
  return *entry.asDictionary();
}

// Stores the property's value under the key; false (with a warning) when the place is taken or
// the path is blocked.
bool storeValue(platform::ValueDictionary* node, const std::string& key, const BCTypedProperty& property) {
  // A null node means a leaf blocked the path earlier; for a key that already exists, the value
  // stored first is kept.
  if (node == nullptr || node->count(key) != 0) {
    BCLogWarning(kBCAnalyticsLogTag, "Property key '" + key + "' already has a value, choosing one.");
    return false;
  }
  // The property's kind is found by trying each typed class in turn; a string with no value fails
  // without a log.
  if (const auto* p = dynamic_cast<const BCStringTypedProperty*>(&property)) {
    if (!p->value()) return false;
    (*node)[key] = *p->value();
  } else if (const auto* p = dynamic_cast<const BCBooleanTypedProperty*>(&property)) {
    (*node)[key] = p->value();
  } else if (const auto* p = dynamic_cast<const BCLongTypedProperty*>(&property)) {
    (*node)[key] = p->value();
  } else if (const auto* p = dynamic_cast<const BCDoubleTypedProperty*>(&property)) {
    // A double that is not finite has no JSON form.
    if (!std::isfinite(p->value())) {
      BCLogError(kBCAnalyticsLogTag,
                 "Double value for property '" + key + "' must be finite (cannot be INFINITY or NAN).");
      return false;
    }
    (*node)[key] = p->value();
  } else if (const auto* p = dynamic_cast<const BCDateTimeTypedProperty*>(&property)) {
    // Dates are stored as ISO 8601 strings rather than as numbers.
    if (!p->value()) return false;
    (*node)[key] = BCUtility::dateToISO8601(*p->value());
  } else {
    // Any other property kind is not stored.
    return false;
  }
  return true;
}

void addTypedProperty(const BCTypedProperty& property, platform::ValueDictionary& metadata,
                      platform::ValueDictionary& data) {
  // A property with no name becomes the single segment "".
  const std::string name = property.name().value_or("");
  std::optional<int> typeId;
  const auto& mapping = BCEventLog::metadataTypeIdMapping();
  // Only types found in the mapping get a type id; without one, no metadata is written for the
  // property.
  if (auto it = mapping.find(property.type().value_or("")); it != mapping.end()) typeId = it->second;

  const auto segments = splitAtDots(name);
  // For example, "a.b.c" has three segments and is dropped only when kMaxKeyDepth is below three.
  if (segments.size() > BCEventLog::kMaxKeyDepth) {
    BCLogWarning(kBCAnalyticsLogTag, "Property key '" + name + "' is nested deeper than " +
                                         std::to_string(BCEventLog::kMaxKeyDepth) + " levels, dropping the property.");
    return;
  }
  platform::ValueDictionary* node = &data;
  platform::ValueDictionary* metaNode = &metadata;
  platform::ValueDictionary* metaParent = nullptr;
  // Walks every segment except the last, creating the missing dictionaries; for "a.b.c" this makes
  // data["a"]["b"] and leaves "c" to store.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const auto& segment = segments[i];
    auto found = node->find(segment);
    if (found != node->end()) {
      // For example, after "a" has been stored as a string, "a.b" finds that leaf, and storeValue
      // then warns and refuses.
      if (!found->second.asDictionary()) {  // a leaf blocks the path
        node = nullptr;
        break;
      }
      node = found->second.asDictionary();
    } else {
      auto& created = (*node)[segment];
      created = platform::Value::dictionary();
      node = created.asDictionary();
    }
    // The metadata tree mirrors the data path, one "f" map per level; metaParent keeps the highest
    // node whose "f" map this call creates.
    if (typeId) {
      if (metaNode->count(kMetadataField) == 0 && metaParent == nullptr) metaParent = metaNode;
      auto& fields = metadataFields(*metaNode);
      auto& child = fields[segment];
      if (!child.asDictionary()) child = platform::Value::dictionary();
      metaNode = child.asDictionary();
    }
  }
  // node may be null here; storeValue handles that case.
  const bool stored = storeValue(node, segments.back(), property);
  if (typeId && stored) {
    // For a typed "a.b" the result is metadata {"f": {"a": {"f": {"b": id}}}}.
    metadataFields(*metaNode)[segments.back()] = *typeId;
  } else if (metaParent != nullptr) {
    // When a typed value is refused, this removes the "f" branch this call created, so no type id
    // is left pointing at data that is missing.
    metaParent->erase(kMetadataField);
  }
}

}  // namespace

// Returns the base result unchanged when it is null; otherwise adds the name, data, metadata and
// tag.
std::shared_ptr<BCCommonSchemaLog> BCEventLog::toCommonSchemaLogForTargetToken(const std::string& token,
                                                                               std::uint64_t flags) const {
  auto log = BCLogWithNameAndProperties::toCommonSchemaLogForTargetToken(token, flags);
  if (!log) return log;
  log->setName(name());
  setPropertiesAndMetadataForCSLog(*log);
  log->setTag(tag());
  return log;
}

// The removals below act on the event's own property set, not on a copy.
void BCEventLog::setPropertiesAndMetadataForCSLog(BCCommonSchemaLog& log) const {
  if (!typedProperties_) return;
  auto& set = *typedProperties_;
  const std::string baseTypePrefix = std::string(kBaseType) + ".";
  const std::string baseDataPrefix = std::string(kBaseData) + ".";

  // "baseType" names the schema of "baseData": keep them only together.
  auto baseType = set.propertyForKey(kBaseType);
  // The baseType entry is kept only when it is a string property.
  if (baseType && dynamic_cast<const BCStringTypedProperty*>(baseType.get())) {
    bool hasBaseData = false;
    // Each loop iterates a snapshot returned by properties(), so removing entries from the set
    // inside the loop is allowed.
    for (const auto& [key, property] : set.properties())
      if (startsWith(key, baseDataPrefix)) hasBaseData = true;
    if (!hasBaseData) {
      BCLogWarning(kBCAnalyticsLogTag, "baseType was set but baseData is missing.");
      set.removeProperty(kBaseType);
    }
  } else {
    bool removed = false;
    for (const auto& [key, property] : set.properties())
      if (startsWith(key, baseDataPrefix)) {
        set.removeProperty(key);
        removed = true;
      }
    if (removed) BCLogWarning(kBCAnalyticsLogTag, "baseData was set but baseType is missing or invalid.");
    // Removes baseType when it is not a string, and changes nothing when it is absent.
    set.removeProperty(kBaseType);
  }

  platform::ValueDictionary data;
  platform::ValueDictionary metadata;
  // The snapshot is taken again, after the removals above.
  for (const auto& [key, property] : set.properties()) {
    if (!property) continue;
    // Uses the property's own name, falling back to its map key when it has none.
    const std::string name = property->name().value_or(key);
    // baseType must be a leaf ("baseType.x" is refused), and baseData must be an object (a bare
    // "baseData" is refused).
    if (startsWith(name, baseTypePrefix)) {
      BCLogWarning(kBCAnalyticsLogTag, "baseType must not be an object.");
      continue;
    }
    if (name == kBaseData) {
      BCLogWarning(kBCAnalyticsLogTag, "baseData must be an object.");
      continue;
    }
    addTypedProperty(*property, metadata, data);
  }
  // The data and metadata are attached only when they are non-empty.
  if (!data.empty()) {
    auto csData = std::make_shared<BCCSData>();
    csData->setProperties(std::move(data));
    log.setData(csData);
  }
  if (!metadata.empty()) {
    // Extensions that already exist on the log are kept; a new one is created only when none is
    // present.
    if (!log.ext()) log.setExt(std::make_shared<BCCSExtensions>());
    auto ext = std::make_shared<BCMetadataExtension>();
    ext->setMetadata(std::move(metadata));
    log.ext()->setMetadataExt(ext);
  }
}
