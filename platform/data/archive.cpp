/*
 * Turns Values and Archivable records into an nlohmann JSON tree. In that tree, unsigned integers,
 * dates, arrays, dictionaries and records are [tag, ...] arrays. The tree is sealed as magic, a
 * version byte, the CBOR body and a big-endian CRC-32 of everything before it. Reading reverses
 * this: open checks the header, the checksum and a depth-limited CBOR parse, then the decoders
 * rebuild values, or records made by the registry's factories that read their own fields through
 * KeyedUnarchiver. A KeyedArchiver instance builds the JSON fields, hands fields to its write
 * methods when writer_ is set, or measures a lower bound of the archive's size.
 */
#include "platform/data/archive.h"

#include <limits>
#include <typeinfo>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/data/archive_format.h"
#include "platform/data/crc32.h"

namespace platform {

using json = nlohmann::json;

namespace {

using namespace archive_format;

// The header is the magic followed by one version byte; the trailer is the 4-byte checksum.
constexpr std::size_t kHeaderSize = sizeof(kMagic) + 1;
constexpr std::size_t kTrailerSize = 4;

// A CBOR nesting depth that plainly no well-formed archive reaches (each archive level costs two
// CBOR levels); checked while parsing, before any recursion of our own.
constexpr std::size_t kMaxCborDepth = 2 * kArchiveMaxDepth + 8;

// The DOM builder of nlohmann with a nesting limit: stops the parse instead of letting a hostile
// body recurse the parser off the stack.
class DepthLimitedDomParser {
 public:
  // The false turns off the DOM builder's exceptions, so its parse errors come back as false
  // results.
  explicit DepthLimitedDomParser(json& root) : dom_(root, false) {}
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  // The depth is raised before the check and stays raised when the parse stops, so tooDeep() still
  // reports it afterwards.
  bool start_object(std::size_t n) { return ++depth_ <= kMaxCborDepth && dom_.start_object(n); }
  bool key(json::string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return ++depth_ <= kMaxCborDepth && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    // Keeps the first error's text for the caller's message.
    if (message_.empty()) message_ = ex.what();
    return dom_.parse_error(position, token, ex);
  }
  bool tooDeep() const { return depth_ > kMaxCborDepth; }
  const std::string& message() const { return message_; }

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::size_t depth_ = 0;
  std::string message_;
};

// A tagged value is an array whose first element is an unsigned tag; anything else has no tag.
std::optional<std::uint64_t> tagOf(const json& j) {
  if (!j.is_array() || j.empty() || !j[0].is_number_unsigned()) return std::nullopt;
  return j[0].get<std::uint64_t>();
}

// An integer read back from CBOR: non-negative ones come back unsigned.
std::optional<std::int64_t> signedInteger(const json& j) {
  // An Int of 5 is written as 5 and read back unsigned, so this answers 5. An unsigned 2^63 does
  // not fit and answers nothing.
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
  }
  return std::nullopt;
}

bool isRecord(const json& j) { return tagOf(j) == kTagRecord; }

constexpr const char* kUnknownClassError = "archive holds a record of unknown class ";

// A record of a class this process has not registered (yet) is told apart from damaged bytes: a
// reader may keep such an archive until the class is known.
Error decodeError(std::string error) {
  // rfind at position 0 tests for the prefix only.
  const bool unknownClass = error.rfind(kUnknownClassError, 0) == 0;
  return dataError(std::move(error), unknownClass ? DataErrorCode::UnknownClass : DataErrorCode::Malformed);
}

}  // namespace

// Conversions between Values and the tagged CBOR tree; shared by the archiver and unarchiver.
struct ArchiveCodec {
  static json encodeValue(const Value& value, int depth, bool& failed) {
    // A depth past kArchiveMaxDepth sets failed and writes null in place of the value; seal then
    // refuses the whole archive.
    if (depth > kArchiveMaxDepth) {
      failed = true;
      return nullptr;
    }
    switch (value.kind()) {
      case Value::Kind::Null: return nullptr;
      case Value::Kind::Bool: return *value.asBool();
      case Value::Kind::Int: return *value.asInt();
      // Tagged because a non-negative Int also reads back unsigned; without the tag the two kinds
      // could not be told apart.
      case Value::Kind::UInt: return json::array({kTagUInt, *value.asUInt()});
      case Value::Kind::Double: return *value.asDouble();
      case Value::Kind::String: return *value.asString();
      case Value::Kind::Bytes: return json::binary(*value.asBytes());
      // Dates are stored as signed nanoseconds since the Unix epoch.
      case Value::Kind::Date: return json::array({kTagDate, unixNanoseconds(*value.asDate())});
      case Value::Kind::Array: {
        json list = json::array();
        list.get_ref<json::array_t&>().reserve(value.asArray()->size());
        for (const auto& element : *value.asArray()) {
          list.push_back(encodeValue(element, depth + 1, failed));
        }
        return json::array({kTagArray, std::move(list)});
      }
      case Value::Kind::Dictionary: {
        json map = json::object();
        // Each nested value sits one level deeper, so the depth limit counts containers.
        for (const auto& [k, v] : *value.asDictionary()) map[k] = encodeValue(v, depth + 1, failed);
        return json::array({kTagDictionary, std::move(map)});
      }
    }
    return nullptr;
  }

  static json encodeRecord(const Archivable& record, int depth, bool& failed) {
    if (depth > kArchiveMaxDepth) {
      failed = true;
      return nullptr;
    }
    json fields = json::object();
    KeyedArchiver archiver(fields, depth, failed);
    record.encode(archiver);
    // The layout is [tag, class name, field map]; the record fills the map through a nested
    // archiver at the same depth.
    return json::array({kTagRecord, record.className(), std::move(fields)});
  }

  // A plain value; records anywhere inside are an error.
  static std::optional<Value> decodeValue(const json& j, int depth, std::string& error) {
    if (depth > kArchiveMaxDepth) {
      error = "archive nests deeper than " + std::to_string(kArchiveMaxDepth) + " levels";
      return std::nullopt;
    }
    switch (j.type()) {
      case json::value_t::null: return Value();
      case json::value_t::boolean: return Value(j.get<bool>());
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
        // An untagged integer always decodes as Int. An untagged unsigned beyond INT64_MAX never
        // comes from encodeValue, which tags every UInt.
        if (auto i = signedInteger(j)) return Value(*i);
        error = "archive holds an unsigned integer without its tag";
        return std::nullopt;
      case json::value_t::number_float: return Value(j.get<double>());
      case json::value_t::string: return Value(j.get_ref<const std::string&>());
      case json::value_t::binary: return Value(Bytes(j.get_binary().begin(), j.get_binary().end()));
      case json::value_t::array: break;
      // Maps only appear inside dictionary and record tags.
      default: error = "archive holds an untagged map"; return std::nullopt;
    }
    const auto tag = tagOf(j);
    if (tag == kTagUInt && j.size() == 2 && j[1].is_number_unsigned()) {
      return Value(j[1].get<std::uint64_t>());
    }
    if (tag == kTagDate && j.size() == 2) {
      // A date whose payload is not a fitting integer falls through to the malformed-value error.
      if (auto ns = signedInteger(j[1])) return Value(dateFromUnixNanoseconds(*ns));
    }
    if (tag == kTagArray && j.size() == 2 && j[1].is_array()) {
      ValueArray list;
      list.reserve(j[1].size());
      for (const auto& element : j[1]) {
        auto v = decodeValue(element, depth + 1, error);
        if (!v) return std::nullopt;
        list.push_back(std::move(*v));
      }
      return Value(std::move(list));
    }
    if (tag == kTagDictionary && j.size() == 2 && j[1].is_object()) {
      ValueDictionary map;
      for (const auto& [k, element] : j[1].items()) {
        auto v = decodeValue(element, depth + 1, error);
        if (!v) return std::nullopt;
        map.emplace(k, std::move(*v));
      }
      return Value(std::move(map));
    }
    if (tag == kTagRecord) {
      error = "archive holds a record where a plain value was expected";
      return std::nullopt;
    }
    error = "archive holds a malformed tagged value";
    return std::nullopt;
  }

  // A record or null; anything else is an error. Null answers nullptr without an error.
  static std::shared_ptr<Archivable> decodeRecord(const json& j, const ArchiveRegistry& registry, int depth,
                                                  std::string& error) {
    // Null answers nullptr and leaves the error empty; callers tell the two cases apart by the
    // error string.
    if (j.is_null()) return nullptr;
    if (depth > kArchiveMaxDepth) {
      error = "archive nests deeper than " + std::to_string(kArchiveMaxDepth) + " levels";
      return nullptr;
    }
    if (!isRecord(j) || j.size() != 3 || !j[1].is_string() || !j[2].is_object()) {
      error = "archive holds a plain value where a record was expected";
      return nullptr;
    }
    const auto& className = j[1].get_ref<const std::string&>();
    // An unregistered class, or one registered with an empty factory, answers null here.
    auto record = registry.make(className);
    if (!record) {
      error = kUnknownClassError + className;
      return nullptr;
    }
    // The record's decode reports through the same error string, so a failure anywhere inside
    // leaves the string non-empty.
    KeyedUnarchiver unarchiver(j[2], className, registry, depth, error);
    record->decode(unarchiver);
    if (!error.empty()) return nullptr;
    return record;
  }

  static Result<Bytes> seal(const json& root, bool failed) {
    if (failed) {
      return dataError("records nest deeper than " + std::to_string(kArchiveMaxDepth) +
                       " levels (a cycle?); nothing archived");
    }
    Bytes out(std::begin(kMagic), std::end(kMagic));
    out.push_back(kFormatVersion);
    json::to_cbor(root, out);
    const std::uint32_t sum = crc32(out.data(), out.size());
    // The CRC-32 is written most significant byte first: a sum of 0x12345678 appends 12 34 56 78.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(sum >> shift));
    return out;
  }

  static Result<json> open(std::span<const std::uint8_t> bytes) {
    // The checks run in order, each before anything further is read: size and magic, then version,
    // then checksum, and only then the CBOR parse.
    if (bytes.size() < kHeaderSize + kTrailerSize || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
      return dataError("not a keyed archive");
    }
    if (bytes[4] != kFormatVersion) {
      return dataError("keyed archive of unsupported format version " + std::to_string(bytes[4]));
    }
    const std::size_t bodyEnd = bytes.size() - kTrailerSize;
    std::uint32_t stored = 0;
    // Reads the trailer back in the same big-endian order.
    for (std::size_t i = bodyEnd; i < bytes.size(); ++i) stored = (stored << 8) | bytes[i];
    if (crc32(bytes.data(), bodyEnd) != stored) {
      return dataError("keyed archive is damaged (checksum mismatch)");
    }
    json root;
    DepthLimitedDomParser parser(root);
    bool parsed = false;
    try {
      // The final true selects strict mode: any bytes left after the CBOR item make the parse
      // fail.
      parsed = json::sax_parse(bytes.begin() + kHeaderSize, bytes.begin() + bodyEnd, &parser,
                               json::input_format_t::cbor, true);
    } catch (const std::exception& e) {
      return dataError(std::string("keyed archive body is malformed: ") + e.what());
    }
    // Checked before the parse result, because a depth stop also makes the parse fail and this
    // message says more.
    if (parser.tooDeep()) return dataError("keyed archive nests too deeply");
    if (!parsed || root.is_discarded()) {
      return dataError("keyed archive body is malformed: " +
                       (parser.message().empty() ? std::string("unreadable CBOR") : parser.message()));
    }
    return root;
  }
};

// ----- ArchiveRegistry -----

ArchiveRegistry& ArchiveRegistry::shared() {
  // Never destroyed: other threads still archive while static objects go at exit.
  static ArchiveRegistry* const registry = new ArchiveRegistry();
  return *registry;
}

void ArchiveRegistry::registerClass(std::string className, Factory factory) {
  std::unique_lock lock(mutex_);
  // Registering a name again replaces its factory.
  factories_[std::move(className)] = std::move(factory);
}

bool ArchiveRegistry::contains(std::string_view className) const {
  std::shared_lock lock(mutex_);
  return factories_.find(className) != factories_.end();
}

std::shared_ptr<Archivable> ArchiveRegistry::make(std::string_view className) const {
  Factory factory;
  {
    std::shared_lock lock(mutex_);
    auto it = factories_.find(className);
    if (it == factories_.end()) return nullptr;
    // The factory is copied out and called after the lock is released, so it runs with no lock
    // held.
    factory = it->second;
  }
  return factory ? factory() : nullptr;
}

// ----- KeyedArchiver -----

namespace {

// At most the bytes the value takes in the archive: CBOR writes strings and byte strings whole,
// after a header of a byte or more, and every other value in a byte or more. Adds the bytes of
// its texts and byte strings, and of the names in its dictionaries, to `textBytes`.
std::size_t measuredLength(const Value& value, std::size_t& textBytes) {
  // The string "abc" counts 4. The dictionary {"k": 7} counts 1 + (1 + 1 + 1) = 4 and adds 1 to
  // textBytes for the name.
  switch (value.kind()) {
    case Value::Kind::String: textBytes += value.asString()->size(); return 1 + value.asString()->size();
    case Value::Kind::Bytes: textBytes += value.asBytes()->size(); return 1 + value.asBytes()->size();
    case Value::Kind::Array: {
      std::size_t length = 1;
      for (const auto& element : *value.asArray()) length += measuredLength(element, textBytes);
      return length;
    }
    case Value::Kind::Dictionary: {
      std::size_t length = 1;
      for (const auto& [k, v] : *value.asDictionary()) {
        textBytes += k.size();
        length += 1 + k.size() + measuredLength(v, textBytes);
      }
      return length;
    }
    default: return 1;
  }
}

// The length of the record's class name: the same for every object of its class, so kept per
// class on each thread instead of asking for the name (a new string) each time.
std::size_t classNameLength(const Archivable& record) {
  // Lengths are kept by dynamic type. Only the first 64 types seen on a thread are kept; the
  // others ask for their name each time.
  thread_local std::vector<std::pair<const std::type_info*, std::size_t>> lengths;
  const std::type_info* type = &typeid(record);
  for (const auto& [known, length] : lengths)
    if (known == type) return length;
  const std::size_t length = record.className().size();
  if (lengths.size() < 64) lengths.emplace_back(type, length);
  return length;
}

}  // namespace

// The state of an archiver in measuring mode. The totals and the thread-local lists are shared by
// every record measured in one walk.
struct KeyedArchiver::Measure {
  Measurement& totals;
  const Archivable* known;
  // This record's fields are the entries of `fields` from `first` on: one list for the records
  // nested in each other on this thread, so measuring allocates nothing once it has grown. A key
  // is kept as its place in `keys` (a copy: the caller's key may be gone by the next field), so a
  // key written again replaces the earlier field, as writing does.
  struct Field {
    // The offset of the key's copy within keys.
    std::size_t keyAt;
    std::size_t keySize;
    // The bytes counted for this field, its key included.
    std::size_t length;
  };
  std::vector<Field>& fields;
  std::string& keys;
  // The index in fields where the current record's entries start.
  std::size_t first;
};

KeyedArchiver::KeyedArchiver(json& fields, int depth, bool& failed) : fields_(fields), depth_(depth), failed_(failed) {}

std::size_t KeyedArchiver::archivedLengthAtLeast(const Archivable& root, const Archivable* known) {
  return measure(root, known).length;
}

KeyedArchiver::Measurement KeyedArchiver::measure(const Archivable& root, const Archivable* known) {
  Measurement totals;
  // The root starts at depth 1, just as archive() encodes it.
  totals.length = measureRecord(root, totals, known, 1);
  return totals;
}

// Runs the record's own encode against a measuring archiver, so each field arrives in
// noteMeasured. It then sums this record's entries and truncates both lists back for the enclosing
// record.
std::size_t KeyedArchiver::measureRecord(const Archivable& record, Measurement& totals, const Archivable* known,
                                         int depth) {
  if (depth > kArchiveMaxDepth) return 0;  // a cycle: what was counted so far is still a lower bound
  thread_local std::vector<Measure::Field> fields;
  thread_local std::string keys;
  // Counts every record measured, nested ones included.
  ++totals.records;
  json unused;
  bool failed = false;
  const std::size_t keysFirst = keys.size();
  Measure measure{totals, known, fields, keys, fields.size()};
  KeyedArchiver archiver(unused, depth, failed);
  archiver.measure_ = &measure;
  record.encode(archiver);
  // Its tag, class name and map.
  std::size_t length = 3 + classNameLength(record);
  // For class "Ab" with one text field "k" = "xy", the total is 3 + 2 + ((1 + 2) + (1 + 1)) = 10.
  for (auto field = fields.begin() + static_cast<std::ptrdiff_t>(measure.first); field != fields.end(); ++field)
    length += field->length;
  // Nested measurements push after this record's entries and have already truncated back, so only
  // this record's own entries are dropped here.
  fields.resize(measure.first);
  keys.resize(keysFirst);
  return length;
}

void KeyedArchiver::noteMeasured(std::string_view key, std::size_t length) {
  // Adds the key's header byte and its characters.
  length += 1 + key.size();
  auto& fields = measure_->fields;
  const std::string& keys = measure_->keys;
  // Only this record's entries are searched, so the same key in a nested record is a separate
  // field.
  for (auto field = fields.begin() + static_cast<std::ptrdiff_t>(measure_->first); field != fields.end(); ++field)
    if (field->keySize == key.size() && keys.compare(field->keyAt, field->keySize, key) == 0) {
      field->length = length;
      return;
    }
  // keyAt is the current end of keys, where the key is appended next.
  fields.push_back({measure_->keys.size(), key.size(), length});
  measure_->keys.append(key);
}

Result<Bytes> KeyedArchiver::archive(const Archivable& root) {
  bool failed = false;
  json tree = ArchiveCodec::encodeRecord(root, 1, failed);
  return ArchiveCodec::seal(tree, failed);
}

Result<Bytes> KeyedArchiver::archiveValue(const Value& root) {
  bool failed = false;
  json tree = ArchiveCodec::encodeValue(root, 1, failed);
  return ArchiveCodec::seal(tree, failed);
}

Result<Bytes> KeyedArchiver::archiveRecords(const std::vector<const Archivable*>& roots) {
  bool failed = false;
  json list = json::array();
  // Roots sit at depth 2 because the enclosing array is a level, and unarchiveRecords decodes them
  // at that depth. A null pointer becomes a null element.
  for (const auto* r : roots) list.push_back(r ? ArchiveCodec::encodeRecord(*r, 2, failed) : json());
  return ArchiveCodec::seal(json::array({kTagArray, std::move(list)}), failed);
}

void KeyedArchiver::encode(std::string_view key, const Value& value) {
  // In measuring mode only the length is noted; in writing mode the field goes to the writer;
  // otherwise it goes into the JSON field map one level deeper.
  if (measure_) return noteMeasured(key, measuredLength(value, measure_->totals.textBytes));
  if (writer_) return writeValue(key, value);
  fields_[std::string(key)] = ArchiveCodec::encodeValue(value, depth_ + 1, failed_);
}

void KeyedArchiver::encodeText(std::string_view key, const std::string& text) {
  if (measure_) {
    // The text counts toward textBytes, but the field's own key does not; only names inside
    // dictionaries and record maps are added there.
    measure_->totals.textBytes += text.size();
    return noteMeasured(key, 1 + text.size());
  }
  if (writer_) return writeText(key, text);
  encode(key, Value(text));
}

void KeyedArchiver::encodeTextList(std::string_view key, const std::vector<std::string>& texts) {
  if (measure_) {
    std::size_t length = 1;
    for (const auto& text : texts) {
      // Each text counts a header byte and its characters, as measuredLength counts them.
      length += 1 + text.size();
      measure_->totals.textBytes += text.size();
    }
    return noteMeasured(key, length);
  }
  if (writer_) return writeTextList(key, texts);
  ValueArray list;
  list.reserve(texts.size());
  for (const auto& text : texts) list.emplace_back(text);
  encode(key, Value(std::move(list)));
}

void KeyedArchiver::encodeTextMap(std::string_view key, const std::map<std::string, std::string>& texts) {
  if (measure_) {
    std::size_t length = 1;
    for (const auto& [name, text] : texts) {
      length += 1 + name.size() + 1 + text.size();
      measure_->totals.textBytes += name.size() + text.size();
    }
    return noteMeasured(key, length);
  }
  if (writer_) return writeTextMap(key, texts);
  ValueDictionary map;
  for (const auto& [name, text] : texts) map.emplace(name, text);
  encode(key, Value(std::move(map)));
}

void KeyedArchiver::encode(std::string_view key, const Archivable& record) {
  // A field holding the known record itself counts only its key; any other record is measured in
  // full one level deeper. The root is measured even when it is the known record.
  if (measure_)
    return noteMeasured(
        key, &record == measure_->known ? 0 : measureRecord(record, measure_->totals, measure_->known, depth_ + 1));
  if (writer_) return writeRecord(key, record);
  fields_[std::string(key)] = ArchiveCodec::encodeRecord(record, depth_ + 1, failed_);
}

void KeyedArchiver::encodeRecordArray(std::string_view key, const std::vector<const Archivable*>& records) {
  if (measure_) {
    std::size_t length = 1;
    // Record elements sit at depth_ + 2, one level for the array; a null element counts one byte.
    for (const auto* r : records) length += r ? measureRecord(*r, measure_->totals, measure_->known, depth_ + 2) : 1;
    return noteMeasured(key, length);
  }
  if (writer_) return writeRecordArray(key, records);
  json list = json::array();
  for (const auto* r : records) {
    list.push_back(r ? ArchiveCodec::encodeRecord(*r, depth_ + 2, failed_) : json());
  }
  // Tagged as an array so that decodeRecordArrayField accepts it.
  fields_[std::string(key)] = json::array({kTagArray, std::move(list)});
}

void KeyedArchiver::encodeRecordMap(std::string_view key, std::span<const RecordMapEntry> records) {
  if (measure_) {
    std::size_t length = 1;
    for (const auto& [k, r] : records) {
      measure_->totals.textBytes += k->size();
      length += 1 + k->size() + (r ? measureRecord(*r, measure_->totals, measure_->known, depth_ + 2) : 1);
    }
    return noteMeasured(key, length);
  }
  if (writer_) return writeRecordMap(key, records);
  json map = json::object();
  for (const auto& [k, r] : records) {
    map[*k] = r ? ArchiveCodec::encodeRecord(*r, depth_ + 2, failed_) : json();
  }
  fields_[std::string(key)] = json::array({kTagDictionary, std::move(map)});
}

// ----- KeyedUnarchiver -----

KeyedUnarchiver::KeyedUnarchiver(const json& fields, std::string className, const ArchiveRegistry& registry, int depth,
                                 std::string& error)
    : fields_(fields), className_(std::move(className)), registry_(registry), depth_(depth), error_(&error) {}

Result<std::shared_ptr<Archivable>> KeyedUnarchiver::unarchiveRecord(std::span<const std::uint8_t> bytes,
                                                                     const ArchiveRegistry* registry) {
  auto root = ArchiveCodec::open(bytes);
  if (!root) return root.error();
  // A null root passes this check and is reported below, after decodeRecord answers nullptr with
  // no error.
  if (!root->is_null() && !isRecord(*root)) return dataError("archive root is not a record");
  std::string error;
  // Exceptions thrown by a factory or by a record's own decode become a data error.
  try {
    auto record = ArchiveCodec::decodeRecord(*root, registry ? *registry : ArchiveRegistry::shared(), 1, error);
    // decodeError sets an unregistered class apart from damaged bytes.
    if (!error.empty()) return decodeError(std::move(error));
    if (!record) return dataError("archive root is null");
    return record;
  } catch (const std::exception& e) {
    return dataError(std::string("archive record failed to decode: ") + e.what());
  }
}

Result<std::vector<std::shared_ptr<Archivable>>> KeyedUnarchiver::unarchiveRecords(std::span<const std::uint8_t> bytes,
                                                                                   const ArchiveRegistry* registry) {
  auto root = ArchiveCodec::open(bytes);
  if (!root) return root.error();
  const json& tree = *root;
  // Accepts only the [array tag, list] root that archiveRecords writes.
  if (tagOf(tree) != kTagArray || tree.size() != 2 || !tree[1].is_array()) {
    return dataError("archive root is not an array of records");
  }
  const auto& reg = registry ? *registry : ArchiveRegistry::shared();
  std::vector<std::shared_ptr<Archivable>> out;
  out.reserve(tree[1].size());
  std::string error;
  try {
    for (const auto& element : tree[1]) {
      auto record = ArchiveCodec::decodeRecord(element, reg, 2, error);
      if (!error.empty()) return decodeError(std::move(error));
      // A null element is an error here.
      if (!record) return dataError("archive root array holds a null element");
      out.push_back(std::move(record));
    }
  } catch (const std::exception& e) {
    return dataError(std::string("archive record failed to decode: ") + e.what());
  }
  return out;
}

Result<Value> KeyedUnarchiver::unarchiveValue(std::span<const std::uint8_t> bytes) {
  auto root = ArchiveCodec::open(bytes);
  if (!root) return root.error();
  std::string error;
  auto value = ArchiveCodec::decodeValue(*root, 1, error);
  // A record anywhere in the value is an error, since decodeValue rejects records.
  if (!value) return dataError(std::move(error));
  return std::move(*value);
}

const json* KeyedUnarchiver::field(std::string_view key) const {
  auto it = fields_.find(key);
  return it == fields_.end() ? nullptr : &*it;
}

bool KeyedUnarchiver::contains(std::string_view key) const { return field(key) != nullptr; }

std::vector<std::string> KeyedUnarchiver::keys() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_.items()) out.push_back(k);
  return out;
}

void KeyedUnarchiver::fail(std::string message) {
  // Only the first failure is kept; an empty message becomes "record rejected".
  if (error_->empty()) *error_ = message.empty() ? std::string("record rejected") : std::move(message);
}

void KeyedUnarchiver::wrongKind(std::string_view key, const char* expected) {
  const json* j = field(key);
  std::string found = j ? j->type_name() : "nothing";
  // Tagged arrays are named by their tag, such as "date", rather than as a plain array.
  if (j && j->is_array()) {
    switch (tagOf(*j).value_or(0)) {
      case kTagUInt: found = "uint"; break;
      case kTagDate: found = "date"; break;
      case kTagArray: found = "array"; break;
      case kTagDictionary: found = "dictionary"; break;
      case kTagRecord: found = "record"; break;
      default: found = "malformed value"; break;
    }
  }
  fail("field \"" + std::string(key) + "\" of " + className_ + " holds " + found + ", not " + expected);
}

std::optional<bool> KeyedUnarchiver::decodeBool(std::string_view key) {
  const json* j = field(key);
  // A missing key answers nullopt with no error; a key of another kind answers nullopt and records
  // a failure. The decode methods below follow the same rule.
  if (!j) return std::nullopt;
  if (j->is_boolean()) return j->get<bool>();
  wrongKind(key, "bool");
  return std::nullopt;
}

std::optional<std::int64_t> KeyedUnarchiver::decodeInt64(std::string_view key) {
  const json* j = field(key);
  if (!j) return std::nullopt;
  if (auto i = signedInteger(*j)) return i;
  // A tagged UInt is accepted when it fits: tagged 7 gives 7, while tagged 2^63 is the wrong kind.
  if (tagOf(*j) == kTagUInt && j->size() == 2 && (*j)[1].is_number_unsigned()) {
    if (auto i = signedInteger((*j)[1])) return i;
  }
  wrongKind(key, "int64");
  return std::nullopt;
}

std::optional<std::uint64_t> KeyedUnarchiver::decodeUInt64(std::string_view key) {
  const json* j = field(key);
  if (!j) return std::nullopt;
  // An Int written untagged comes back unsigned when it is non-negative, so it is accepted here; a
  // negative one is the wrong kind.
  if (j->is_number_unsigned()) return j->get<std::uint64_t>();
  if (tagOf(*j) == kTagUInt && j->size() == 2 && (*j)[1].is_number_unsigned()) {
    return (*j)[1].get<std::uint64_t>();
  }
  wrongKind(key, "uint64");
  return std::nullopt;
}

std::optional<double> KeyedUnarchiver::decodeDouble(std::string_view key) {
  const json* j = field(key);
  if (!j) return std::nullopt;
  // Any number converts, integers included, and those above 2^53 may lose precision.
  if (j->is_number()) return j->get<double>();
  if (tagOf(*j) == kTagUInt && j->size() == 2 && (*j)[1].is_number_unsigned()) {
    return static_cast<double>((*j)[1].get<std::uint64_t>());
  }
  wrongKind(key, "double");
  return std::nullopt;
}

std::optional<std::string> KeyedUnarchiver::decodeString(std::string_view key) {
  const json* j = field(key);
  if (!j) return std::nullopt;
  if (j->is_string()) return j->get<std::string>();
  wrongKind(key, "string");
  return std::nullopt;
}

std::optional<Bytes> KeyedUnarchiver::decodeBytes(std::string_view key) {
  const json* j = field(key);
  if (!j) return std::nullopt;
  if (j->is_binary()) return Bytes(j->get_binary().begin(), j->get_binary().end());
  wrongKind(key, "bytes");
  return std::nullopt;
}

std::optional<Date> KeyedUnarchiver::decodeDate(std::string_view key) {
  const json* j = field(key);
  if (!j) return std::nullopt;
  if (tagOf(*j) == kTagDate && j->size() == 2) {
    if (auto ns = signedInteger((*j)[1])) return dateFromUnixNanoseconds(*ns);
  }
  wrongKind(key, "date");
  return std::nullopt;
}

std::optional<Value> KeyedUnarchiver::decodeValue(std::string_view key) {
  const json* j = field(key);
  if (!j) return std::nullopt;
  std::string error;
  auto value = ArchiveCodec::decodeValue(*j, depth_ + 1, error);
  // The nested error is prefixed with the field and class name.
  if (!value) fail("field \"" + std::string(key) + "\" of " + className_ + ": " + error);
  return value;
}

std::shared_ptr<Archivable> KeyedUnarchiver::decodeRecordField(std::string_view key) {
  const json* j = field(key);
  // A missing field and a null field both answer nullptr without an error; only failed() tells a
  // decode failure apart.
  if (!j || j->is_null()) return nullptr;
  if (!isRecord(*j)) {
    wrongKind(key, "record");
    return nullptr;
  }
  // Errors go straight into the shared error string.
  return ArchiveCodec::decodeRecord(*j, registry_, depth_ + 1, *error_);
}

std::optional<std::vector<std::shared_ptr<Archivable>>> KeyedUnarchiver::decodeRecordArrayField(std::string_view key) {
  const json* j = field(key);
  if (!j) return std::nullopt;
  if (tagOf(*j) != kTagArray || j->size() != 2 || !(*j)[1].is_array()) {
    wrongKind(key, "array of records");
    return std::nullopt;
  }
  std::vector<std::shared_ptr<Archivable>> out;
  out.reserve((*j)[1].size());
  for (const auto& element : (*j)[1]) {
    // A null element decodes to nullptr and is kept.
    out.push_back(ArchiveCodec::decodeRecord(element, registry_, depth_ + 2, *error_));
    // Stops at the first element that fails and answers nothing for the whole field.
    if (failed()) return std::nullopt;
  }
  return out;
}

std::optional<std::map<std::string, std::shared_ptr<Archivable>>> KeyedUnarchiver::decodeRecordMapField(
    std::string_view key) {
  const json* j = field(key);
  if (!j) return std::nullopt;
  if (tagOf(*j) != kTagDictionary || j->size() != 2 || !(*j)[1].is_object()) {
    wrongKind(key, "dictionary of records");
    return std::nullopt;
  }
  std::map<std::string, std::shared_ptr<Archivable>> out;
  for (const auto& [k, element] : (*j)[1].items()) {
    out.emplace(k, ArchiveCodec::decodeRecord(element, registry_, depth_ + 2, *error_));
    // Stops at the first entry that fails; null entries are kept as nullptr.
    if (failed()) return std::nullopt;
  }
  return out;
}

}  // namespace platform
