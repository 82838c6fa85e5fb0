#pragma once
// The two interfaces every telemetry record answers: its JSON form together with keyed archiving
// under the same keys (BCSerializableObject), and its validity check (BCModel).
//
// Only the JSON type's declaration is included here: code that builds or reads a record's JSON
// includes "platform/data/json.h" itself.

#include <nlohmann/json_fwd.hpp>

#include "platform/data/archive.h"

// A record's JSON: an object whose members come out in insertion order. A record with nothing
// to write (an empty extension) answers a null value instead of an object.
using BCJSONObject = nlohmann::ordered_json;

class BCSerializableObject : public platform::Archivable {
 public:
  // The record's JSON object; fields that are not set are left out, never written as null.
  virtual BCJSONObject serializeToDictionary() const = 0;
};

class BCModel {
 public:
  virtual ~BCModel() = default;
  virtual bool isValid() const = 0;
};
