#pragma once
// The detail records of an error log: one thread with its stack (BCThread), one stack frame
// (BCStackFrame), one loaded binary image (BCBinary) and one exception with its own stack and
// inner exceptions (BCException). None of them is a log; each writes itself as a JSON object and
// into a keyed archive under the same keys. Addresses are always texts ("0x..."), never numbers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Beacon/Internals/Model/BCRecordFields.h"
#include "Beacon/Internals/Model/BCSerializableObject.h"

class BCStackFrame : public BCSerializableObject {
 public:
  // The frame's "className" (named apart from the archive's class name).
  std::optional<std::string> address, code, frameClassName, methodName, fileName;
  std::optional<std::int64_t> lineNumber;

  BCJSONObject serializeToDictionary() const override;
  bool isEqual(const BCStackFrame& other) const;
  std::string className() const override { return "BCStackFrame"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCStackFrame> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};
using BCStackFramePtr = std::shared_ptr<BCStackFrame>;

class BCException : public BCSerializableObject, public BCModel {
 public:
  std::optional<std::string> type, message, stackTrace, wrapperSdkName;
  std::optional<std::vector<BCStackFramePtr>> frames;
  std::optional<std::vector<std::shared_ptr<BCException>>> innerExceptions;

  BCJSONObject serializeToDictionary() const override;
  // A type and at least one frame.
  bool isValid() const override;
  bool isEqual(const BCException& other) const;
  std::string className() const override { return "BCException"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCException> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};
using BCExceptionPtr = std::shared_ptr<BCException>;

class BCThread : public BCSerializableObject, public BCModel {
 public:
  // A new thread has an empty frame list; one read back from an archive without frames has none.
  BCThread() : frames(std::vector<BCStackFramePtr>{}) {}

  std::optional<std::int64_t> threadId;
  std::optional<std::string> name;
  std::optional<std::vector<BCStackFramePtr>> frames;
  BCExceptionPtr exception;

  BCJSONObject serializeToDictionary() const override;
  // An id and at least one frame.
  bool isValid() const override;
  bool isEqual(const BCThread& other) const;
  std::string className() const override { return "BCThread"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCThread> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};
using BCThreadPtr = std::shared_ptr<BCThread>;

class BCBinary : public BCSerializableObject, public BCModel {
 public:
  std::optional<std::string> binaryId, startAddress, endAddress, name, path, architecture;
  std::optional<std::uint64_t> primaryArchitectureId, architectureVariantId;

  BCJSONObject serializeToDictionary() const override;
  // Id, both addresses, name and path present.
  bool isValid() const override;
  bool isEqual(const BCBinary& other) const;
  std::string className() const override { return "BCBinary"; }
  // The fields this class adds to its base, described once (BCRecordFields.h).
  static BCFields<BCBinary> fields();
  void encode(platform::KeyedArchiver& out) const override;
  void decode(platform::KeyedUnarchiver& in) override;
};
using BCBinaryPtr = std::shared_ptr<BCBinary>;
