#pragma once
// The project's one keyed-archive format: logs, histories, crash-time buffers and stored
// shortcuts are all written with it.
//
// An archive holds one root: a record (an Archivable, tagged with its class name), an array of
// records, or a plain Value. A record is a set of keyed fields of every Value kind plus nested
// records, arrays of records and dictionaries of records. Reading finds each record's class in an
// ArchiveRegistry, so a record comes back as an object of its own subclass.
//
// Byte form: "KXAR", a format version byte, a CBOR body, then a CRC-32 of everything before it
// (big-endian). Reading untrusted, torn or foreign bytes returns an error, never a crash and
// never a value of another kind or class than the caller asked for.
//
// A record class:
//   class Shortcut : public platform::Archivable {
//    public:
//     std::string className() const override { return "HKShortcut"; }
//     void encode(platform::KeyedArchiver& out) const override {
//       out.encode("KeyCode", keyCode);
//       out.encode("ModifierFlags", flags);
//     }
//     void decode(platform::KeyedUnarchiver& in) override {
//       keyCode = in.decodeInt64("KeyCode").value_or(-1);
//       flags = in.decodeUInt64("ModifierFlags").value_or(0);
//     }
//   };
//   ArchiveRegistry::shared().registerClass<Shortcut>("HKShortcut");
//   Result<Bytes> bytes = KeyedArchiver::archive(shortcut);
//   Result<std::shared_ptr<Shortcut>> back = KeyedUnarchiver::unarchive<Shortcut>(*bytes);

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/data/result.h"
#include "platform/data/value.h"

namespace platform {

class KeyedArchiver;
class KeyedUnarchiver;

// A record that can be written into and read back from a keyed archive.
class Archivable {
 public:
  virtual ~Archivable() = default;
  // The name the record is archived under; the registry maps it back to a factory. Every object
  // of a class answers the same name (measuring an archive's length keeps it per class).
  virtual std::string className() const = 0;
  virtual void encode(KeyedArchiver& out) const = 0;
  // Fills a freshly made object (from the registry's factory) from the archived fields.
  // Report a record-specific problem with in.fail(...); wrong-kind fields are reported already.
  virtual void decode(KeyedUnarchiver& in) = 0;
};

// Class name → factory. Thread-safe. Register every record class that can be read back before
// reading (a subsystem's start-up does it once; registering the same name again replaces it).
class ArchiveRegistry {
 public:
  using Factory = std::function<std::shared_ptr<Archivable>()>;

  static ArchiveRegistry& shared();

  void registerClass(std::string className, Factory factory);
  template <typename T>
  void registerClass(std::string className) {
    static_assert(std::is_base_of_v<Archivable, T>);
    registerClass(std::move(className), [] { return std::make_shared<T>(); });
  }
  bool contains(std::string_view className) const;
  // A new object of the class, or nullptr when the class is unknown.
  std::shared_ptr<Archivable> make(std::string_view className) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, Factory, std::less<>> factories_;
};

// Limits that keep a hostile archive from exhausting the stack.
inline constexpr int kArchiveMaxDepth = kMaxNestingDepth;

class KeyedArchiver {
 public:
  // Whole archives. Encoding fails only for records nested deeper than kArchiveMaxDepth
  // (a cycle of shared records, for instance).
  static Result<Bytes> archive(const Archivable& root);
  static Result<Bytes> archiveValue(const Value& root);
  // The bytes archive(root) answers, written into `out` (what it held is replaced, its capacity
  // kept) straight from the record's fields, without building the archive's tree first: a caller
  // that keeps one buffer archives a record without allocating once the buffer and this thread's
  // scratch space have grown to its size. False (and `out` empty) where archive() fails.
  static bool archiveInto(const Archivable& root, Bytes& out);
  template <typename T>
  static Result<Bytes> archiveArray(const std::vector<std::shared_ptr<T>>& roots);
  // No more than the length of the record's archive, found without writing it (a fraction of the
  // time, and no allocation once a thread has measured a record or two): its class name, keys,
  // strings and byte strings, and a byte for each other value. A nested record at `known` counts
  // its key only, for a caller that counts that record itself.
  static std::size_t archivedLengthAtLeast(const Archivable& root, const Archivable* known = nullptr);
  // The same length, with what the record holds in memory besides its fixed fields: the records
  // in it (itself included, `known` not) and the bytes of its texts, byte strings and the names
  // in its maps, for a caller that estimates the memory a record takes.
  struct Measurement {
    std::size_t length = 0;
    std::size_t records = 0;
    std::size_t textBytes = 0;
  };
  static Measurement measure(const Archivable& root, const Archivable* known = nullptr);

  // Fields, for Archivable::encode. Writing a key again replaces the earlier field.
  void encode(std::string_view key, const Value& value);
  void encode(std::string_view key, const Archivable& record);
  // Texts, lists and maps of texts, as their values would be; measured without a copy.
  template <typename T, std::enable_if_t<std::is_same_v<T, std::string>, int> = 0>
  void encode(std::string_view key, const T& text) {
    encodeText(key, text);
  }
  void encodeTextList(std::string_view key, const std::vector<std::string>& texts);
  void encodeTextMap(std::string_view key, const std::map<std::string, std::string>& texts);
  // An absent optional or a null pointer leaves the field absent.
  template <typename T>
  void encode(std::string_view key, const std::optional<T>& value) {
    if (value) encode(key, *value);
  }
  template <typename T, std::enable_if_t<std::is_base_of_v<Archivable, T>, int> = 0>
  void encode(std::string_view key, const std::shared_ptr<T>& record) {
    if (record) encode(key, static_cast<const Archivable&>(*record));
  }
  // Arrays and dictionaries of records; null elements stay null.
  template <typename T, std::enable_if_t<std::is_base_of_v<Archivable, T>, int> = 0>
  void encode(std::string_view key, const std::vector<std::shared_ptr<T>>& records) {
    std::vector<const Archivable*> list;
    list.reserve(records.size());
    for (const auto& r : records) list.push_back(r.get());
    encodeRecordArray(key, list);
  }
  template <typename T, std::enable_if_t<std::is_base_of_v<Archivable, T>, int> = 0>
  void encode(std::string_view key, const std::map<std::string, std::shared_ptr<T>>& records) {
    // A map of a few records (an event's properties) is listed on the stack, so measuring one
    // allocates nothing.
    RecordMapEntry onStack[kRecordMapOnStack];
    std::vector<RecordMapEntry> onHeap;
    RecordMapEntry* list = onStack;
    if (records.size() > kRecordMapOnStack) {
      onHeap.resize(records.size());
      list = onHeap.data();
    }
    std::size_t n = 0;
    for (const auto& [k, r] : records) list[n++] = {&k, r.get()};
    encodeRecordMap(key, std::span<const RecordMapEntry>(list, n));
  }

  KeyedArchiver(const KeyedArchiver&) = delete;
  KeyedArchiver& operator=(const KeyedArchiver&) = delete;

 private:
  KeyedArchiver(nlohmann::json& fields, int depth, bool& failed);
  using RecordMapEntry = std::pair<const std::string*, const Archivable*>;
  static constexpr std::size_t kRecordMapOnStack = 24;
  // The fields of a record being measured instead of written.
  struct Measure;
  // The fields of a record being written straight into bytes (archive_writer.cpp).
  struct Writer;
  void writeValue(std::string_view key, const Value& value);
  void writeText(std::string_view key, std::string_view text);
  void writeTextList(std::string_view key, const std::vector<std::string>& texts);
  void writeTextMap(std::string_view key, const std::map<std::string, std::string>& texts);
  void writeRecord(std::string_view key, const Archivable& record);
  void writeRecordArray(std::string_view key, const std::vector<const Archivable*>& records);
  void writeRecordMap(std::string_view key, std::span<const RecordMapEntry> records);
  static std::size_t measureRecord(const Archivable& record, Measurement& totals, const Archivable* known, int depth);
  void noteMeasured(std::string_view key, std::size_t length);
  void encodeText(std::string_view key, const std::string& text);
  static Result<Bytes> archiveRecords(const std::vector<const Archivable*>& roots);
  void encodeRecordArray(std::string_view key, const std::vector<const Archivable*>& records);
  void encodeRecordMap(std::string_view key, std::span<const RecordMapEntry> records);
  friend struct ArchiveCodec;

  nlohmann::json& fields_;
  int depth_;
  bool& failed_;
  Measure* measure_ = nullptr;
  Writer* writer_ = nullptr;
};

class KeyedUnarchiver {
 public:
  // Whole archives. The registry defaults to ArchiveRegistry::shared(). An archive holding a
  // record of a class the registry does not know fails with DataErrorCode::UnknownClass.
  // A root record; an error when the root is not a record of class T (or a subclass).
  template <typename T = Archivable>
  static Result<std::shared_ptr<T>> unarchive(std::span<const std::uint8_t> bytes,
                                              const ArchiveRegistry* registry = nullptr);
  // A root array of records of class T; a null element is an error.
  template <typename T = Archivable>
  static Result<std::vector<std::shared_ptr<T>>> unarchiveArray(std::span<const std::uint8_t> bytes,
                                                                const ArchiveRegistry* registry = nullptr);
  // A root plain value; an error when the root holds a record.
  static Result<Value> unarchiveValue(std::span<const std::uint8_t> bytes);

  // Fields, for Archivable::decode. Every getter answers nullopt (or nullptr) for a missing
  // field. A field of another kind also answers nullopt and marks the whole decoding as failed,
  // so a wrong-kind value never reaches the caller. Integers convert between signed and
  // unsigned only when exact; decodeDouble takes any number.
  const std::string& className() const { return className_; }
  bool contains(std::string_view key) const;
  std::vector<std::string> keys() const;
  std::optional<bool> decodeBool(std::string_view key);
  std::optional<std::int64_t> decodeInt64(std::string_view key);
  std::optional<std::uint64_t> decodeUInt64(std::string_view key);
  std::optional<double> decodeDouble(std::string_view key);
  std::optional<std::string> decodeString(std::string_view key);
  std::optional<Bytes> decodeBytes(std::string_view key);
  std::optional<Date> decodeDate(std::string_view key);
  // Any plain value, arrays and dictionaries of plain values included.
  std::optional<Value> decodeValue(std::string_view key);
  // A nested record of class T (or a subclass); nullptr when missing or null.
  template <typename T = Archivable>
  std::shared_ptr<T> decodeObject(std::string_view key);
  // Arrays and dictionaries of records of class T; null elements stay null.
  template <typename T = Archivable>
  std::optional<std::vector<std::shared_ptr<T>>> decodeObjects(std::string_view key);
  template <typename T = Archivable>
  std::optional<std::map<std::string, std::shared_ptr<T>>> decodeObjectMap(std::string_view key);

  // Marks the decoding as failed; the first message wins.
  void fail(std::string message);
  bool failed() const { return !error_->empty(); }

  KeyedUnarchiver(const KeyedUnarchiver&) = delete;
  KeyedUnarchiver& operator=(const KeyedUnarchiver&) = delete;

 private:
  KeyedUnarchiver(const nlohmann::json& fields, std::string className, const ArchiveRegistry& registry, int depth,
                  std::string& error);
  static Result<std::shared_ptr<Archivable>> unarchiveRecord(std::span<const std::uint8_t> bytes,
                                                             const ArchiveRegistry* registry);
  static Result<std::vector<std::shared_ptr<Archivable>>> unarchiveRecords(std::span<const std::uint8_t> bytes,
                                                                           const ArchiveRegistry* registry);
  const nlohmann::json* field(std::string_view key) const;
  void wrongKind(std::string_view key, const char* expected);
  std::shared_ptr<Archivable> decodeRecordField(std::string_view key);
  std::optional<std::vector<std::shared_ptr<Archivable>>> decodeRecordArrayField(std::string_view key);
  std::optional<std::map<std::string, std::shared_ptr<Archivable>>> decodeRecordMapField(std::string_view key);
  template <typename T>
  std::shared_ptr<T> castRecord(std::shared_ptr<Archivable> record, std::string_view key);
  friend struct ArchiveCodec;

  const nlohmann::json& fields_;
  std::string className_;
  const ArchiveRegistry& registry_;
  int depth_;
  std::string* error_;
};

// ----- templates -----

template <typename T>
Result<Bytes> KeyedArchiver::archiveArray(const std::vector<std::shared_ptr<T>>& roots) {
  static_assert(std::is_base_of_v<Archivable, T>);
  std::vector<const Archivable*> list;
  list.reserve(roots.size());
  for (const auto& r : roots) list.push_back(r.get());
  return archiveRecords(list);
}

template <typename T>
std::shared_ptr<T> KeyedUnarchiver::castRecord(std::shared_ptr<Archivable> record, std::string_view key) {
  if (!record) return nullptr;
  if constexpr (std::is_same_v<T, Archivable>) {
    return record;
  } else {
    auto typed = std::dynamic_pointer_cast<T>(record);
    if (!typed) {
      fail("field \"" + std::string(key) + "\" of " + className_ + " holds a record of class " + record->className() +
           ", not the class expected");
    }
    return typed;
  }
}

template <typename T>
std::shared_ptr<T> KeyedUnarchiver::decodeObject(std::string_view key) {
  static_assert(std::is_base_of_v<Archivable, T>);
  return castRecord<T>(decodeRecordField(key), key);
}

template <typename T>
std::optional<std::vector<std::shared_ptr<T>>> KeyedUnarchiver::decodeObjects(std::string_view key) {
  static_assert(std::is_base_of_v<Archivable, T>);
  auto records = decodeRecordArrayField(key);
  if (!records) return std::nullopt;
  std::vector<std::shared_ptr<T>> out;
  out.reserve(records->size());
  for (auto& r : *records) {
    const bool wasNull = r == nullptr;
    auto typed = castRecord<T>(std::move(r), key);
    if (!typed && !wasNull) return std::nullopt;
    out.push_back(std::move(typed));
  }
  return out;
}

template <typename T>
std::optional<std::map<std::string, std::shared_ptr<T>>> KeyedUnarchiver::decodeObjectMap(std::string_view key) {
  static_assert(std::is_base_of_v<Archivable, T>);
  auto records = decodeRecordMapField(key);
  if (!records) return std::nullopt;
  std::map<std::string, std::shared_ptr<T>> out;
  for (auto& [k, r] : *records) {
    const bool wasNull = r == nullptr;
    auto typed = castRecord<T>(std::move(r), key);
    if (!typed && !wasNull) return std::nullopt;
    out.emplace(k, std::move(typed));
  }
  return out;
}

template <typename T>
Result<std::shared_ptr<T>> KeyedUnarchiver::unarchive(std::span<const std::uint8_t> bytes,
                                                      const ArchiveRegistry* registry) {
  static_assert(std::is_base_of_v<Archivable, T>);
  auto record = unarchiveRecord(bytes, registry);
  if (!record) return record.error();
  if constexpr (std::is_same_v<T, Archivable>) {
    return std::move(record.value());
  } else {
    auto typed = std::dynamic_pointer_cast<T>(record.value());
    if (!typed) {
      return dataError("archive root is a record of class " + record.value()->className() + ", not the class expected");
    }
    return typed;
  }
}

template <typename T>
Result<std::vector<std::shared_ptr<T>>> KeyedUnarchiver::unarchiveArray(std::span<const std::uint8_t> bytes,
                                                                        const ArchiveRegistry* registry) {
  static_assert(std::is_base_of_v<Archivable, T>);
  auto records = unarchiveRecords(bytes, registry);
  if (!records) return records.error();
  std::vector<std::shared_ptr<T>> out;
  out.reserve(records->size());
  for (auto& r : *records) {
    auto typed = std::dynamic_pointer_cast<T>(r);
    if (!typed) {
      return dataError("archive root array holds a record of class " + r->className() + ", not the class expected");
    }
    out.push_back(std::move(typed));
  }
  return out;
}

}  // namespace platform
