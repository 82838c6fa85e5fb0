#include "platform/data/archive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/data/crc32.h"

using namespace platform;

namespace {

// A small record family: a base event with a nested device, a subclass with a list and a map
// of devices, and a record that may hold itself (to make a cycle).
struct TestDevice : Archivable {
  std::string model;
  std::int64_t cores = 0;
  std::string className() const override { return "TestDevice"; }
  void encode(KeyedArchiver& out) const override {
    out.encode("model", model);
    out.encode("cores", cores);
  }
  void decode(KeyedUnarchiver& in) override {
    model = in.decodeString("model").value_or("");
    cores = in.decodeInt64("cores").value_or(0);
  }
};

struct TestEvent : Archivable {
  ValueDictionary fields;  // written as they are, one key each
  std::shared_ptr<TestDevice> device;
  std::string className() const override { return "TestEvent"; }
  void encode(KeyedArchiver& out) const override {
    for (const auto& [k, v] : fields) out.encode(k, v);
    out.encode("device", device);
  }
  void decode(KeyedUnarchiver& in) override {
    for (const auto& k : in.keys()) {
      if (k == "device" || k == "devices" || k == "byName") continue;
      if (auto v = in.decodeValue(k)) fields[k] = *v;
    }
    device = in.decodeObject<TestDevice>("device");
  }
};

struct TestCrashEvent : TestEvent {
  std::vector<std::shared_ptr<TestDevice>> devices;
  std::map<std::string, std::shared_ptr<TestDevice>> byName;
  std::string className() const override { return "TestCrashEvent"; }
  void encode(KeyedArchiver& out) const override {
    TestEvent::encode(out);
    out.encode("devices", devices);
    out.encode("byName", byName);
  }
  void decode(KeyedUnarchiver& in) override {
    TestEvent::decode(in);
    devices = in.decodeObjects<TestDevice>("devices").value_or(decltype(devices){});
    byName = in.decodeObjectMap<TestDevice>("byName").value_or(decltype(byName){});
  }
};

// Writes its one field twice: only the second stays.
struct TestRewrite : Archivable {
  std::string className() const override { return "TestRewrite"; }
  void encode(KeyedArchiver& out) const override {
    out.encode("text", std::string(500, 'x'));
    out.encode("text", "short");
  }
  void decode(KeyedUnarchiver&) override {}
};

// Lists and maps of texts, written through their own calls.
struct TestTexts : Archivable {
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  std::string className() const override { return "TestTextsWithANameLongerThanAShortString"; }
  void encode(KeyedArchiver& out) const override {
    out.encodeTextList("list", list);
    out.encodeTextMap("map", map);
  }
  void decode(KeyedUnarchiver&) override {}
};

struct TestNode : Archivable {
  std::shared_ptr<TestNode> next;
  std::string className() const override { return "TestNode"; }
  void encode(KeyedArchiver& out) const override { out.encode("next", next); }
  void decode(KeyedUnarchiver& in) override { next = in.decodeObject<TestNode>("next"); }
};

// Reads one field with a typed getter, to check wrong-kind reporting.
struct TestStrict : Archivable {
  std::optional<std::string> name;
  std::string className() const override { return "TestStrict"; }
  void encode(KeyedArchiver& out) const override { out.encode("name", 42); }
  void decode(KeyedUnarchiver& in) override { name = in.decodeString("name"); }
};

class DataArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.registerClass<TestDevice>("TestDevice");
    registry.registerClass<TestEvent>("TestEvent");
    registry.registerClass<TestCrashEvent>("TestCrashEvent");
    registry.registerClass<TestNode>("TestNode");
    registry.registerClass<TestStrict>("TestStrict");
  }

  static Value everyKind() {
    ValueDictionary d;
    d["null"] = Value();
    d["true"] = true;
    d["false"] = false;
    d["intMin"] = std::numeric_limits<std::int64_t>::min();
    d["intMax"] = std::numeric_limits<std::int64_t>::max();
    d["intFive"] = 5;
    d["uintFive"] = 5u;
    d["uintMax"] = std::numeric_limits<std::uint64_t>::max();
    d["double"] = 0.1;
    d["negZero"] = -0.0;
    d["inf"] = std::numeric_limits<double>::infinity();
    d["string"] = "h\xC3\xA9llo / \"q\" \n";
    d["empty"] = "";
    d["bytes"] = Bytes{0, 1, 0xFF, 0x80};
    d["noBytes"] = Bytes{};
    d["date"] = dateFromUnixNanoseconds(1'765'000'000'123'456'789LL);
    d["oldDate"] = dateFromUnixNanoseconds(-86'400'000'000'001LL);
    d["list"] = ValueArray{1, 1u, "x", ValueArray{}, ValueDictionary{{"k", Bytes{7}}}};
    d["map"] = ValueDictionary{{"a", ValueArray{dateFromUnixNanoseconds(1)}}, {"", Value()}};
    return Value(std::move(d));
  }

  // Every kind of value, one device shared three times over (and a missing one in its list).
  TestCrashEvent crashEvent() {
    TestCrashEvent event;
    event.fields = *everyKind().asDictionary();
    event.device = std::make_shared<TestDevice>();
    event.device->model = "x86_64";
    event.device->cores = 8;
    event.devices = {event.device, nullptr, event.device};
    event.byName = {{"main", event.device}};
    return event;
  }

  Bytes crashArchive() {
    auto bytes = KeyedArchiver::archive(crashEvent());
    EXPECT_TRUE(bytes.ok()) << bytes.errorMessage();
    return *bytes;
  }

  // Replaces the checksum so that a changed body reaches the decoder.
  static void reseal(Bytes& bytes) {
    const std::uint32_t sum = crc32(bytes.data(), bytes.size() - 4);
    for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<std::uint8_t>(sum >> (24 - 8 * i));
  }

  ArchiveRegistry registry;
};

TEST_F(DataArchive, PlainValueOfEveryKindRoundTripsExactly) {
  const Value original = everyKind();
  auto bytes = KeyedArchiver::archiveValue(original);
  ASSERT_TRUE(bytes.ok());
  auto back = KeyedUnarchiver::unarchiveValue(*bytes);
  ASSERT_TRUE(back.ok()) << back.errorMessage();
  EXPECT_EQ(*back, original);
  EXPECT_TRUE(back->find("intFive")->isInt());
  EXPECT_TRUE(back->find("uintFive")->isUInt());
  EXPECT_TRUE(std::signbit(*back->find("negZero")->asDouble()));
}

TEST_F(DataArchive, RecordComesBackAsItsOwnSubclassWithNestedRecords) {
  auto back = KeyedUnarchiver::unarchive<TestEvent>(crashArchive(), &registry);
  ASSERT_TRUE(back.ok()) << back.errorMessage();
  auto crash = std::dynamic_pointer_cast<TestCrashEvent>(*back);
  ASSERT_NE(crash, nullptr);
  EXPECT_EQ(Value(crash->fields), everyKind());
  ASSERT_NE(crash->device, nullptr);
  EXPECT_EQ(crash->device->model, "x86_64");
  EXPECT_EQ(crash->device->cores, 8);
  ASSERT_EQ(crash->devices.size(), 3u);
  EXPECT_EQ(crash->devices[0]->model, "x86_64");
  EXPECT_EQ(crash->devices[1], nullptr);
  ASSERT_EQ(crash->byName.count("main"), 1u);
  EXPECT_EQ(crash->byName["main"]->cores, 8);
}

TEST_F(DataArchive, ArrayOfRecordsAtTheRoot) {
  std::vector<std::shared_ptr<TestDevice>> devices(3);
  for (int i = 0; i < 3; ++i) {
    devices[i] = std::make_shared<TestDevice>();
    devices[i]->cores = i;
  }
  auto bytes = KeyedArchiver::archiveArray(devices);
  ASSERT_TRUE(bytes.ok());
  auto back = KeyedUnarchiver::unarchiveArray<TestDevice>(*bytes, &registry);
  ASSERT_TRUE(back.ok()) << back.errorMessage();
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[2]->cores, 2);
  // The same bytes are not a single record, a plain value, nor an array of another class.
  EXPECT_FALSE(KeyedUnarchiver::unarchive(*bytes, &registry).ok());
  EXPECT_FALSE(KeyedUnarchiver::unarchiveValue(*bytes).ok());
  EXPECT_FALSE(KeyedUnarchiver::unarchiveArray<TestNode>(*bytes, &registry).ok());
}

TEST_F(DataArchive, KindAndClassMismatchesAreErrors) {
  // A record of another class than asked for.
  auto device = std::make_shared<TestDevice>();
  auto deviceBytes = KeyedArchiver::archive(*device);
  auto asNode = KeyedUnarchiver::unarchive<TestNode>(*deviceBytes, &registry);
  EXPECT_FALSE(asNode.ok());
  EXPECT_NE(asNode.errorMessage().find("TestDevice"), std::string::npos);
  // A field of another kind than the getter's.
  auto strict = KeyedUnarchiver::unarchive<TestStrict>(*KeyedArchiver::archive(TestStrict{}), &registry);
  ASSERT_FALSE(strict.ok());
  EXPECT_NE(strict.errorMessage().find("\"name\""), std::string::npos) << strict.errorMessage();
  // A class the registry does not know.
  ArchiveRegistry empty;
  auto unknown = KeyedUnarchiver::unarchive(*deviceBytes, &empty);
  EXPECT_FALSE(unknown.ok());
  EXPECT_NE(unknown.errorMessage().find("unknown class TestDevice"), std::string::npos);
  EXPECT_TRUE(unknown.error().is(kDataErrorDomain, static_cast<std::int64_t>(DataErrorCode::UnknownClass)));
  EXPECT_TRUE(strict.error().is(kDataErrorDomain, static_cast<std::int64_t>(DataErrorCode::Malformed)))
      << "a damaged record is not an unknown one";
  // A record where a plain value is expected.
  EXPECT_FALSE(KeyedUnarchiver::unarchiveValue(*deviceBytes).ok());
}

TEST_F(DataArchive, CycleOfRecordsFailsToArchive) {
  auto node = std::make_shared<TestNode>();
  node->next = node;
  auto bytes = KeyedArchiver::archive(*node);
  node->next.reset();
  EXPECT_FALSE(bytes.ok());
}

// archiveInto writes what archive() writes, byte for byte (the tree's CBOR writer is the
// reference), into a buffer it reuses: at every length and integer where CBOR's heads grow, for
// doubles that fit a float and those that do not, keys out of order and written twice, nested
// records, lists and maps of records and of texts. What archive() refuses it refuses too.
TEST_F(DataArchive, ArchiveIntoWritesTheBytesArchiveWrites) {
  TestCrashEvent event = crashEvent();
  event.byName["none"] = nullptr;
  TestEvent edges;
  const std::int64_t integers[] = {0,  23,  24,  255,  256,  65535,  65536,  4294967295LL,  4294967296LL,
                                   -1, -24, -25, -256, -257, -65536, -65537, -4294967296LL, -4294967297LL};
  for (std::int64_t n : integers) {
    edges.fields["i" + std::to_string(n)] = n;
    edges.fields["u" + std::to_string(n)] = static_cast<std::uint64_t>(n);
  }
  const double doubles[] = {0.5,
                            1e300,
                            -1e-300,
                            3.4028234663852886e38,
                            1e39,
                            -0.0,
                            std::numeric_limits<double>::quiet_NaN(),
                            -std::numeric_limits<double>::infinity()};
  for (std::size_t i = 0; i < std::size(doubles); ++i) edges.fields["d" + std::to_string(i)] = doubles[i];
  for (std::size_t length : {0u, 23u, 24u, 255u, 256u, 65535u, 65536u}) {
    edges.fields["s" + std::to_string(length)] = std::string(length, 's');
    edges.fields["b" + std::to_string(length)] = Bytes(length, 0xB5);
  }
  ValueArray many(300, Value(1));
  edges.fields["many"] = many;
  TestTexts texts;
  texts.list = {"", "one", std::string(300, 't')};
  texts.map = {{"z", "last"}, {"a", std::string(30, 'a')}, {"", ""}};
  TestRewrite rewrite;
  TestEvent empty;
  struct Case {
    const char* what;
    const Archivable& record;
  };
  Bytes buffer;
  for (const Case& c : {Case{"every kind of value, nested records", event}, Case{"heads of every size", edges},
                        Case{"lists and maps of texts", texts}, Case{"a key written twice", rewrite},
                        Case{"no fields", empty}, Case{"again, into the grown buffer", event}}) {
    SCOPED_TRACE(c.what);
    const auto archive = KeyedArchiver::archive(c.record);
    ASSERT_TRUE(archive.ok());
    ASSERT_TRUE(KeyedArchiver::archiveInto(c.record, buffer));
    EXPECT_EQ(buffer, *archive);
  }
  auto back = KeyedUnarchiver::unarchive<TestCrashEvent>(buffer, &registry);
  ASSERT_TRUE(back.ok()) << back.errorMessage();
  EXPECT_EQ((*back)->byName.at("main")->model, "x86_64");

  auto node = std::make_shared<TestNode>();
  node->next = node;
  EXPECT_FALSE(KeyedArchiver::archiveInto(*node, buffer));
  EXPECT_TRUE(buffer.empty());
  node->next.reset();
  TestEvent deep;
  Value nested(1);
  for (int i = 0; i < kArchiveMaxDepth + 5; ++i) nested = Value(ValueArray{std::move(nested)});
  deep.fields["deep"] = nested;
  EXPECT_FALSE(KeyedArchiver::archive(deep).ok());
  EXPECT_FALSE(KeyedArchiver::archiveInto(deep, buffer));
  ASSERT_TRUE(KeyedArchiver::archiveInto(rewrite, buffer));  // a failure leaves nothing behind
  EXPECT_EQ(buffer, *KeyedArchiver::archive(rewrite));
}

// The measured length never passes the archive's and comes close to it for records of strings;
// a record the caller counts itself adds its key only, and a cycle ends the measure.
TEST_F(DataArchive, MeasuredLengthIsALowerBoundCloseToTheArchive) {
  const TestCrashEvent event = crashEvent();
  TestEvent words;
  for (int i = 0; i < 20; ++i) words.fields["word" + std::to_string(i)] = std::string(40, 'a' + i);
  TestRewrite rewrite;
  struct Case {
    const char* what;
    const Archivable& record;
    double closeTo;  // the share of the archive's length it reaches at least
  };
  for (const Case& c : {Case{"every kind of value, nested records", event, 0.5}, Case{"strings", words, 0.9},
                        Case{"a key written twice", rewrite, 0.5}}) {
    const auto archive = KeyedArchiver::archive(c.record);
    ASSERT_TRUE(archive.ok()) << c.what;
    const std::size_t measured = KeyedArchiver::archivedLengthAtLeast(c.record);
    EXPECT_LE(measured, archive->size()) << c.what;
    EXPECT_GE(static_cast<double>(measured), c.closeTo * static_cast<double>(archive->size())) << c.what;
  }
  const std::size_t withDevice = KeyedArchiver::archivedLengthAtLeast(words);
  // Besides its length: the records it holds (itself) and the bytes of its texts (keys are not
  // held, values are).
  EXPECT_EQ(KeyedArchiver::measure(words).records, 1u);
  EXPECT_EQ(KeyedArchiver::measure(words).textBytes, 20u * 40u);
  words.device = event.device;
  EXPECT_GT(KeyedArchiver::archivedLengthAtLeast(words), withDevice + 6);
  EXPECT_EQ(KeyedArchiver::archivedLengthAtLeast(words, event.device.get()), withDevice + 1 + 6);
  EXPECT_EQ(KeyedArchiver::measure(words).records, 2u);
  EXPECT_EQ(KeyedArchiver::measure(words, event.device.get()).records, 1u);

  auto node = std::make_shared<TestNode>();
  node->next = node;
  EXPECT_GT(KeyedArchiver::archivedLengthAtLeast(*node), 0u);
  node->next.reset();
}

TEST_F(DataArchive, ForeignAndFutureBytesAreErrors) {
  const std::string json = "{\"a\":1}";
  const Bytes valid = *KeyedArchiver::archiveValue(Value(1));
  Bytes future = valid;
  future[4] = 2;
  reseal(future);
  const struct {
    Bytes bytes;
    const char* message;
  } cases[] = {
      {Bytes{}, "not a keyed archive"},
      {Bytes(json.begin(), json.end()), "not a keyed archive"},
      {Bytes{'K', 'X', 'A', 'R'}, "not a keyed archive"},
      {future, "unsupported format version 2"},
  };
  for (const auto& c : cases) {
    auto result = KeyedUnarchiver::unarchiveValue(c.bytes);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.errorMessage().find(c.message), std::string::npos) << result.errorMessage();
  }
}

TEST_F(DataArchive, TruncatedOrFlippedArchiveIsAnErrorAtEveryOffset) {
  const Bytes archive = crashArchive();
  for (std::size_t length = 0; length < archive.size(); ++length) {
    Bytes torn(archive.begin(), archive.begin() + length);
    EXPECT_FALSE(KeyedUnarchiver::unarchive(torn, &registry).ok()) << "length " << length;
  }
  for (std::size_t offset = 0; offset < archive.size(); ++offset) {
    for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes flipped = archive;
      flipped[offset] ^= mask;
      EXPECT_FALSE(KeyedUnarchiver::unarchive(flipped, &registry).ok()) << "offset " << offset;
    }
  }
}

TEST_F(DataArchive, ResealedDamageNeverCrashesNorGivesAnotherClass) {
  // Damage that passes the checksum (a forged or miscomputed archive) reaches the CBOR reader and
  // the record decoders: each must end in an error or in a record of the asked class.
  const Bytes archive = crashArchive();
  for (std::size_t offset = 5; offset + 4 < archive.size(); ++offset) {
    for (std::uint8_t mask : {0x01, 0x20, 0x80, 0xFF}) {
      Bytes flipped = archive;
      flipped[offset] ^= mask;
      reseal(flipped);
      auto result = KeyedUnarchiver::unarchive<TestEvent>(flipped, &registry);
      if (result.ok()) {
        EXPECT_NE(result.value(), nullptr);
      }
    }
    Bytes torn(archive.begin(), archive.begin() + offset);
    torn.resize(torn.size() + 4);
    reseal(torn);
    EXPECT_FALSE(KeyedUnarchiver::unarchive<TestEvent>(torn, &registry).ok()) << offset;
  }
}

TEST_F(DataArchive, HostileNestingIsAnErrorNotAStackOverflow) {
  for (std::uint8_t opener : {0x81 /* array of one */, 0xA1 /* map of one */}) {
    Bytes bytes{'K', 'X', 'A', 'R', 1};
    for (int i = 0; i < 200000; ++i) {
      bytes.push_back(opener);
      if (opener == 0xA1) bytes.push_back(0x60);  // empty text key
    }
    bytes.push_back(0xF6);
    bytes.resize(bytes.size() + 4);
    reseal(bytes);
    EXPECT_FALSE(KeyedUnarchiver::unarchiveValue(bytes).ok());
  }
  // Deep but legal plain values stop at the archive's own limit on both sides.
  Value deep = 1;
  for (int i = 0; i < kArchiveMaxDepth + 5; ++i) deep = ValueArray{deep};
  EXPECT_FALSE(KeyedArchiver::archiveValue(deep).ok());
}

}  // namespace
