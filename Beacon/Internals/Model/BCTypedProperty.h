#pragma once
// Typed event properties: a name, a type word and a value of one of five kinds. Their JSON is one
// object with "type", "name" and "value"; two properties are equal when their type words and
// values are, whatever their names.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Beacon/Internals/Model/BCProperty.h"
#include "Beacon/Internals/Model/BCRecordFields.h"
#include "Beacon/Internals/Model/BCSerializableObject.h"
#include "platform/data/value.h"

class BCTypedProperty : public BCSerializableObject {
  BC_PROPERTY(std::optional<std::string>, type, setType);
  BC_PROPERTY(std::optional<std::string>, name, setName);

 public:
  BCJSONObject serializeToDictionary() const override;
  virtual bool isEqual(const BCTypedProperty& other) const;

  // The kind of value, so a check per kind is one switch instead of a cast to each class.
  enum class Kind { Other, String, Boolean, Long, Double, DateTime };
  virtual Kind kind() const { return Kind::Other; }
  // A new property of the same class with the same name, type word and value.
  virtual std::shared_ptr<BCTypedProperty> copy() const { return std::make_shared<BCTypedProperty>(*this); }

  std::string className() const override { return "BCTypedProperty"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCTypedProperty> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};

inline bool operator==(const BCTypedProperty& a, const BCTypedProperty& b) { return a.isEqual(b); }

class BCStringTypedProperty : public BCTypedProperty {
  BC_PROPERTY(std::optional<std::string>, value, setValue);

 public:
  BCStringTypedProperty() { setType("string"); }
  BCJSONObject serializeToDictionary() const override;
  bool isEqual(const BCTypedProperty& other) const override;
  Kind kind() const override { return Kind::String; }
  std::shared_ptr<BCTypedProperty> copy() const override { return std::make_shared<BCStringTypedProperty>(*this); }
  std::string className() const override { return "BCStringTypedProperty"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCStringTypedProperty> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};

class BCBooleanTypedProperty : public BCTypedProperty {
  BC_PROPERTY(bool, value, setValue);

 public:
  BCBooleanTypedProperty() { setType("boolean"); }
  BCJSONObject serializeToDictionary() const override;
  bool isEqual(const BCTypedProperty& other) const override;
  Kind kind() const override { return Kind::Boolean; }
  std::shared_ptr<BCTypedProperty> copy() const override { return std::make_shared<BCBooleanTypedProperty>(*this); }
  std::string className() const override { return "BCBooleanTypedProperty"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCBooleanTypedProperty> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};

class BCLongTypedProperty : public BCTypedProperty {
  BC_PROPERTY(std::int64_t, value, setValue);

 public:
  BCLongTypedProperty() { setType("long"); }
  BCJSONObject serializeToDictionary() const override;
  bool isEqual(const BCTypedProperty& other) const override;
  Kind kind() const override { return Kind::Long; }
  std::shared_ptr<BCTypedProperty> copy() const override { return std::make_shared<BCLongTypedProperty>(*this); }
  std::string className() const override { return "BCLongTypedProperty"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCLongTypedProperty> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};

class BCDoubleTypedProperty : public BCTypedProperty {
  BC_PROPERTY(double, value, setValue);

 public:
  BCDoubleTypedProperty() { setType("double"); }
  BCJSONObject serializeToDictionary() const override;
  bool isEqual(const BCTypedProperty& other) const override;
  Kind kind() const override { return Kind::Double; }
  std::shared_ptr<BCTypedProperty> copy() const override { return std::make_shared<BCDoubleTypedProperty>(*this); }
  std::string className() const override { return "BCDoubleTypedProperty"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCDoubleTypedProperty> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};

class BCDateTimeTypedProperty : public BCTypedProperty {
  BC_PROPERTY(std::optional<platform::Date>, value, setValue);

 public:
  BCDateTimeTypedProperty() { setType("dateTime"); }
  BCJSONObject serializeToDictionary() const override;
  bool isEqual(const BCTypedProperty& other) const override;
  Kind kind() const override { return Kind::DateTime; }
  std::shared_ptr<BCTypedProperty> copy() const override { return std::make_shared<BCDateTimeTypedProperty>(*this); }
  std::string className() const override { return "BCDateTimeTypedProperty"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCDateTimeTypedProperty> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};
