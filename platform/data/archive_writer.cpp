// KeyedArchiver::archiveInto: a record's archive written straight from its fields into bytes,
// without the tree archive() builds first (a node, a key string and often a copy of the value for
// every field, a few hundred allocations for a log with a handful of properties). The bytes are
// the ones archive() gets from nlohmann's CBOR writer, head for head: the shortest head for every
// integer and length, doubles as single precision where that is exact, a record's fields in the
// order of their keys (the order of the tree's maps) and a key written again replacing the earlier
// field. So whichever wrote an archive, the same reader takes it, and the tests compare the two
// writers byte for byte.
//
// A record's fields are written as they come into this thread's scratch space, each field's key
// and place noted; once the record's encode() is done, its bytes are put together in key order
// and take the place of what its fields wrote. Nested records do the same above their parent's
// part of the scratch space, which only grows: once it holds the largest record written on the
// thread, writing allocates nothing.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "platform/data/archive.h"
#include "platform/data/archive_format.h"
#include "platform/data/crc32.h"

namespace platform {

namespace {

using namespace archive_format;

enum Major : std::uint8_t { kUnsigned = 0, kNegative = 1, kByteString = 2, kTextString = 3, kArray = 4, kMap = 5 };
constexpr std::uint8_t kNull = 0xF6;

// A CBOR head in its shortest form.
void writeHead(Bytes& out, Major major, std::uint64_t n) {
  const auto type = static_cast<std::uint8_t>(major << 5);
  if (n <= 0x17) {
    out.push_back(static_cast<std::uint8_t>(type | n));
    return;
  }
  int length = 8;
  std::uint8_t extra = 27;
  if (n <= 0xFF) {
    length = 1;
    extra = 24;
  } else if (n <= 0xFFFF) {
    length = 2;
    extra = 25;
  } else if (n <= 0xFFFFFFFF) {
    length = 4;
    extra = 26;
  }
  out.push_back(static_cast<std::uint8_t>(type | extra));
  for (int shift = (length - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
}

void writeInteger(Bytes& out, std::int64_t n) {
  if (n >= 0)
    writeHead(out, kUnsigned, static_cast<std::uint64_t>(n));
  else
    writeHead(out, kNegative, static_cast<std::uint64_t>(-1 - n));
}

template <typename T>
void writeBigEndian(Bytes& out, std::uint8_t initial, T value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof value);
  out.push_back(initial);
  for (int shift = static_cast<int>(sizeof value) * 8 - 8; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

void writeDouble(Bytes& out, double d) {
  if (std::isnan(d)) {
    out.insert(out.end(), {0xF9, 0x7E, 0x00});
  } else if (std::isinf(d)) {
    out.insert(out.end(), {0xF9, static_cast<std::uint8_t>(d > 0 ? 0x7C : 0xFC), 0x00});
  } else if (d >= static_cast<double>(std::numeric_limits<float>::lowest()) &&
             d <= static_cast<double>(std::numeric_limits<float>::max()) &&
             static_cast<double>(static_cast<float>(d)) == d) {
    writeBigEndian(out, 0xFA, static_cast<float>(d));
  } else {
    writeBigEndian(out, 0xFB, d);
  }
}

void putString(Bytes& out, Major major, const void* data, std::size_t size) {
  writeHead(out, major, size);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

void putText(Bytes& out, std::string_view text) { putString(out, kTextString, text.data(), text.size()); }

// A tagged value's array: [tag, ...] of `elements` elements in all.
void writeTagged(Bytes& out, Tag tag, std::size_t elements) {
  writeHead(out, kArray, elements);
  writeHead(out, kUnsigned, tag);
}

// A plain value, as ArchiveCodec::encodeValue makes it; false when it nests too deep.
bool writeValueBytes(Bytes& out, const Value& value, int depth) {
  if (depth > kArchiveMaxDepth) {
    out.push_back(kNull);
    return false;
  }
  bool ok = true;
  switch (value.kind()) {
    case Value::Kind::Null: out.push_back(kNull); break;
    case Value::Kind::Bool: out.push_back(*value.asBool() ? 0xF5 : 0xF4); break;
    case Value::Kind::Int: writeInteger(out, *value.asInt()); break;
    case Value::Kind::UInt:
      writeTagged(out, kTagUInt, 2);
      writeHead(out, kUnsigned, *value.asUInt());
      break;
    case Value::Kind::Double: writeDouble(out, *value.asDouble()); break;
    case Value::Kind::String: putText(out, *value.asString()); break;
    case Value::Kind::Bytes: putString(out, kByteString, value.asBytes()->data(), value.asBytes()->size()); break;
    case Value::Kind::Date:
      writeTagged(out, kTagDate, 2);
      writeInteger(out, unixNanoseconds(*value.asDate()));
      break;
    case Value::Kind::Array:
      writeTagged(out, kTagArray, 2);
      writeHead(out, kArray, value.asArray()->size());
      for (const auto& element : *value.asArray()) ok = writeValueBytes(out, element, depth + 1) && ok;
      break;
    case Value::Kind::Dictionary:
      writeTagged(out, kTagDictionary, 2);
      writeHead(out, kMap, value.asDictionary()->size());
      for (const auto& [k, v] : *value.asDictionary()) {
        putText(out, k);
        ok = writeValueBytes(out, v, depth + 1) && ok;
      }
      break;
  }
  return ok;
}

// The class name of a record, kept per class on each thread (every object of a class answers the
// same name; a name longer than a short string would be a new allocation at every record).
std::string_view classNameOf(const Archivable& record) {
  thread_local std::vector<std::pair<const std::type_info*, std::string>> names;
  thread_local std::string uncached;
  const std::type_info* type = &typeid(record);
  for (const auto& [known, name] : names)
    if (known == type) return name;
  if (names.size() >= 64) return uncached = record.className();
  names.emplace_back(type, record.className());
  return names.back().second;
}

}  // namespace

struct KeyedArchiver::Writer {
  struct Field {
    std::size_t keyAt, keySize;      // in `keys`
    std::size_t valueAt, valueSize;  // in `values`
  };
  // One of each per thread, shared by the records nested in each other: a record's part of each
  // starts where its parent's ended.
  struct Scratch {
    std::vector<Field> fields;
    std::string keys;
    Bytes values;
    Bytes assembly;
    std::vector<std::size_t> order;
  };
  static Scratch& scratch() {
    thread_local Scratch s;
    return s;
  }
  std::size_t firstField;

  // Writes a whole record (or null, past the depth limit) at the end of the scratch values.
  static void writeRecord(const Archivable& record, int depth, bool& failed);
  // Notes that the field `key` is the bytes from `valueAt` to the end of the scratch values.
  void noteField(std::string_view key, std::size_t valueAt) const;
};

void KeyedArchiver::Writer::noteField(std::string_view key, std::size_t valueAt) const {
  Scratch& s = scratch();
  const std::size_t valueSize = s.values.size() - valueAt;
  for (auto field = s.fields.begin() + static_cast<std::ptrdiff_t>(firstField); field != s.fields.end(); ++field)
    if (field->keySize == key.size() && s.keys.compare(field->keyAt, field->keySize, key) == 0) {
      field->valueAt = valueAt;  // the earlier bytes stay behind, unused
      field->valueSize = valueSize;
      return;
    }
  s.fields.push_back({s.keys.size(), key.size(), valueAt, valueSize});
  s.keys.append(key);
}

void KeyedArchiver::Writer::writeRecord(const Archivable& record, int depth, bool& failed) {
  Scratch& s = scratch();
  if (depth > kArchiveMaxDepth) {
    failed = true;
    s.values.push_back(kNull);
    return;
  }
  const std::size_t valuesFirst = s.values.size(), fieldsFirst = s.fields.size(), keysFirst = s.keys.size();
  Writer writer{fieldsFirst};
  json unused;
  KeyedArchiver archiver(unused, depth, failed);
  archiver.writer_ = &writer;
  record.encode(archiver);

  // The record's fields in the order of their keys.
  s.order.clear();
  for (std::size_t i = fieldsFirst; i < s.fields.size(); ++i) s.order.push_back(i);
  const auto keyOf = [&s](std::size_t i) {
    return std::string_view(s.keys).substr(s.fields[i].keyAt, s.fields[i].keySize);
  };
  std::sort(s.order.begin(), s.order.end(), [&](std::size_t a, std::size_t b) { return keyOf(a) < keyOf(b); });
  s.assembly.clear();
  writeTagged(s.assembly, kTagRecord, 3);
  putText(s.assembly, classNameOf(record));
  writeHead(s.assembly, kMap, s.order.size());
  for (std::size_t i : s.order) {
    putText(s.assembly, keyOf(i));
    const auto value = s.values.begin() + static_cast<std::ptrdiff_t>(s.fields[i].valueAt);
    s.assembly.insert(s.assembly.end(), value, value + static_cast<std::ptrdiff_t>(s.fields[i].valueSize));
  }
  s.values.resize(valuesFirst);
  s.values.insert(s.values.end(), s.assembly.begin(), s.assembly.end());
  s.fields.resize(fieldsFirst);
  s.keys.resize(keysFirst);
}

bool KeyedArchiver::archiveInto(const Archivable& root, Bytes& out) {
  Writer::Scratch& s = Writer::scratch();
  const std::size_t first = s.values.size();
  bool failed = false;
  Writer::writeRecord(root, 1, failed);
  out.clear();
  if (!failed) {
    out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
    out.push_back(kFormatVersion);
    out.insert(out.end(), s.values.begin() + static_cast<std::ptrdiff_t>(first), s.values.end());
    const std::uint32_t sum = crc32(out.data(), out.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(sum >> shift));
  }
  s.values.resize(first);
  return !failed;
}

// ----- The fields of a record being written -----

void KeyedArchiver::writeValue(std::string_view key, const Value& value) {
  Bytes& values = Writer::scratch().values;
  const std::size_t at = values.size();
  if (!writeValueBytes(values, value, depth_ + 1)) failed_ = true;
  writer_->noteField(key, at);
}

void KeyedArchiver::writeText(std::string_view key, std::string_view text) {
  Bytes& values = Writer::scratch().values;
  const std::size_t at = values.size();
  putText(values, text);
  writer_->noteField(key, at);
}

void KeyedArchiver::writeTextList(std::string_view key, const std::vector<std::string>& texts) {
  Bytes& values = Writer::scratch().values;
  const std::size_t at = values.size();
  writeTagged(values, kTagArray, 2);
  writeHead(values, kArray, texts.size());
  for (const auto& text : texts) putText(values, text);
  writer_->noteField(key, at);
}

void KeyedArchiver::writeTextMap(std::string_view key, const std::map<std::string, std::string>& texts) {
  Bytes& values = Writer::scratch().values;
  const std::size_t at = values.size();
  writeTagged(values, kTagDictionary, 2);
  writeHead(values, kMap, texts.size());
  for (const auto& [name, text] : texts) {
    putText(values, name);
    putText(values, text);
  }
  writer_->noteField(key, at);
}

void KeyedArchiver::writeRecord(std::string_view key, const Archivable& record) {
  const std::size_t at = Writer::scratch().values.size();
  Writer::writeRecord(record, depth_ + 1, failed_);
  writer_->noteField(key, at);
}

void KeyedArchiver::writeRecordArray(std::string_view key, const std::vector<const Archivable*>& records) {
  const std::size_t at = Writer::scratch().values.size();
  writeTagged(Writer::scratch().values, kTagArray, 2);
  writeHead(Writer::scratch().values, kArray, records.size());
  for (const auto* r : records) {
    if (r)
      Writer::writeRecord(*r, depth_ + 2, failed_);
    else
      Writer::scratch().values.push_back(kNull);
  }
  writer_->noteField(key, at);
}

void KeyedArchiver::writeRecordMap(std::string_view key, std::span<const RecordMapEntry> records) {
  const std::size_t at = Writer::scratch().values.size();
  writeTagged(Writer::scratch().values, kTagDictionary, 2);
  writeHead(Writer::scratch().values, kMap, records.size());
  for (const auto& [k, r] : records) {
    putText(Writer::scratch().values, *k);
    if (r)
      Writer::writeRecord(*r, depth_ + 2, failed_);
    else
      Writer::scratch().values.push_back(kNull);
  }
  writer_->noteField(key, at);
}

}  // namespace platform
