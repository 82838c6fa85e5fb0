// The keyed archive's stored format is pinned: files written by an earlier version must decode to
// the same values forever. platform/tests/fixtures/ holds archives written by the version that
// introduced the format; every later reader decodes them here, and today's writer must still
// produce them byte for byte (a writer change that alters stored bytes needs a new format version
// and a new fixture, never an edit of an old one).

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "platform/data/archive.h"
#include "platform/data/crc32.h"

namespace {

using namespace platform;

const std::filesystem::path kFixtures = std::filesystem::path(KESTRIX_SOURCE_DIR) / "platform/tests/fixtures";

Bytes readFixture(const std::string& name) {
  std::ifstream in(kFixtures / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << (kFixtures / name);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Every kind of value, with the edge values of each.
Value pinnedValue() {
  ValueDictionary nested{{"empty list", ValueArray{}}, {"empty map", ValueDictionary{}}};
  return ValueDictionary{
      {"null", Value()},
      {"true", true},
      {"false", false},
      {"int min", std::numeric_limits<std::int64_t>::min()},
      {"int -1", std::int64_t{-1}},
      {"int max", std::numeric_limits<std::int64_t>::max()},
      {"uint max", std::numeric_limits<std::uint64_t>::max()},
      {"double", 0.1},
      {"double negative zero", -0.0},
      {"string", std::string("Gr\xC3\xBC\xC3\x9F"
                             "e \xF0\x9F\x98\x80 \"/\\")},
      {"empty string", std::string()},
      {"bytes", Bytes{0x00, 0xFF, 0x7F, 0x80}},
      {"date", dateFromUnixNanoseconds(1'700'000'000'123'456'789)},
      {"date before 1970", dateFromUnixNanoseconds(-1)},
      {"array", ValueArray{std::int64_t{1}, std::string("two"), ValueArray{Value()}}},
      {"nested", nested},
  };
}

class PinnedRecord : public Archivable {
 public:
  std::string name;
  std::int64_t count = 0;
  std::shared_ptr<PinnedRecord> child;
  std::vector<std::shared_ptr<PinnedRecord>> list;

  std::string className() const override { return "KXPinnedRecord"; }
  void encode(KeyedArchiver& out) const override {
    out.encode("name", Value(name));
    out.encode("count", Value(count));
    out.encode("child", child);
    out.encode("list", list);
  }
  void decode(KeyedUnarchiver& in) override {
    name = in.decodeString("name").value_or("");
    count = in.decodeInt64("count").value_or(0);
    child = in.decodeObject<PinnedRecord>("child");
    list = in.decodeObjects<PinnedRecord>("list").value_or(std::vector<std::shared_ptr<PinnedRecord>>{});
  }
};

std::shared_ptr<PinnedRecord> record(std::string name, std::int64_t count) {
  auto r = std::make_shared<PinnedRecord>();
  r->name = std::move(name);
  r->count = count;
  return r;
}

std::shared_ptr<PinnedRecord> pinnedRecord() {
  auto root = record("root", 3);
  root->child = record("child", -7);
  root->list = {record("first", 1), nullptr, record("third", 3)};
  return root;
}

TEST(DataArchiveFormat, Crc32IsTheStandardOne) {
  // The published check value of CRC-32 (IEEE 802.3) over "123456789".
  const char* check = "123456789";
  EXPECT_EQ(crc32(reinterpret_cast<const std::uint8_t*>(check), std::strlen(check)), 0xCBF43926u);
  // Continuing a sum over a split input gives the sum of the whole.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(check);
  EXPECT_EQ(crc32(bytes + 4, 5, crc32(bytes, 4)), 0xCBF43926u);
  EXPECT_EQ(crc32(nullptr, 0), 0u);
}

TEST(DataArchiveFormat, ValueArchiveOfVersion1StillDecodes) {
  const Bytes stored = readFixture("value_archive_v1.kxar");
  ASSERT_FALSE(stored.empty());
  // The envelope: "KXAR", version 1, then the body and a big-endian CRC-32 of everything before.
  ASSERT_GE(stored.size(), 9u);
  EXPECT_EQ(std::string(stored.begin(), stored.begin() + 4), "KXAR");
  EXPECT_EQ(stored[4], 1);
  const std::uint32_t sum = crc32(stored.data(), stored.size() - 4);
  const std::size_t end = stored.size();
  EXPECT_EQ(stored[end - 4], sum >> 24);
  EXPECT_EQ(stored[end - 1], sum & 0xFF);

  auto decoded = KeyedUnarchiver::unarchiveValue(stored);
  ASSERT_TRUE(decoded.ok()) << decoded.errorMessage();
  EXPECT_EQ(*decoded, pinnedValue());
  auto written = KeyedArchiver::archiveValue(pinnedValue());
  ASSERT_TRUE(written.ok()) << written.errorMessage();
  EXPECT_EQ(*written, stored) << "today's writer no longer writes version 1 byte for byte";
}

TEST(DataArchiveFormat, RecordArchiveOfVersion1StillDecodes) {
  ArchiveRegistry::shared().registerClass<PinnedRecord>("KXPinnedRecord");
  const Bytes stored = readFixture("record_archive_v1.kxar");
  auto decoded = KeyedUnarchiver::unarchive<PinnedRecord>(stored);
  ASSERT_TRUE(decoded.ok()) << decoded.errorMessage();
  const auto& root = **decoded;
  EXPECT_EQ(root.name, "root");
  EXPECT_EQ(root.count, 3);
  ASSERT_TRUE(root.child);
  EXPECT_EQ(root.child->name, "child");
  EXPECT_EQ(root.child->count, -7);
  ASSERT_EQ(root.list.size(), 3u);
  EXPECT_EQ(root.list[0]->name, "first");
  EXPECT_EQ(root.list[1], nullptr);
  EXPECT_EQ(root.list[2]->count, 3);
  auto written = KeyedArchiver::archive(*pinnedRecord());
  ASSERT_TRUE(written.ok()) << written.errorMessage();
  EXPECT_EQ(*written, stored) << "today's writer no longer writes version 1 byte for byte";
}

}  // namespace
