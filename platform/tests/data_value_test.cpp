/*
 * Tests for the Value variant. They check which kind each constructor gives and conversions to
 * 64-bit integers that succeed only when exact. They also cover nested dictionaries built through
 * operator[] and push_back, and the round trip between Date and seconds counted from the reference
 * date.
 */
#include "platform/data/value.h"

#include <gtest/gtest.h>

#include <limits>

using namespace platform;

TEST(DataValue, KindsFromConstructors) {
  struct Case {
    Value value;
    Value::Kind kind;
  };
  // Signed and unsigned arguments give different kinds: 5 and -5L are Int, while 5u and the
  // largest uint64_t are UInt. A string literal counts as String, not Bool.
  const Case cases[] = {
      {Value(), Value::Kind::Null},
      {Value(nullptr), Value::Kind::Null},
      {Value(true), Value::Kind::Bool},
      {Value(5), Value::Kind::Int},
      {Value(-5L), Value::Kind::Int},
      {Value(5u), Value::Kind::UInt},
      {Value(std::numeric_limits<std::uint64_t>::max()), Value::Kind::UInt},
      {Value(1.5), Value::Kind::Double},
      {Value("text"), Value::Kind::String},
      {Value(std::string("text")), Value::Kind::String},
      {Value(Bytes{1, 2}), Value::Kind::Bytes},
      {Value(Date(std::chrono::nanoseconds(1))), Value::Kind::Date},
      {Value::array(), Value::Kind::Array},
      {Value::dictionary(), Value::Kind::Dictionary},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.kind(), c.kind) << c.value.kindName();
}

TEST(DataValue, ExactNumericConversions) {
  const auto big = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(Value(big).toUInt64(), big);
  EXPECT_EQ(Value(big).toInt64(), std::nullopt);
  EXPECT_EQ(Value(-1).toUInt64(), std::nullopt);
  EXPECT_EQ(Value(42.0).toInt64(), 42);
  EXPECT_EQ(Value(42.5).toInt64(), std::nullopt);
  // This double is 2 to the 63rd, one past the largest int64_t, so even a whole-numbered double
  // gives nothing when it is out of range.
  EXPECT_EQ(Value(9223372036854775808.0).toInt64(), std::nullopt);
  EXPECT_EQ(Value(std::numeric_limits<double>::quiet_NaN()).toInt64(), std::nullopt);
  // A string holding digits is not parsed, so it gives no integer.
  EXPECT_EQ(Value("1").toInt64(), std::nullopt);
  EXPECT_EQ(Value(std::numeric_limits<std::int64_t>::min()).toInt64(), std::numeric_limits<std::int64_t>::min());
}

TEST(DataValue, DictionaryBuildingAndLookup) {
  Value v;
  // Indexing a null Value with a key makes it a dictionary and creates the missing entry, so
  // nested assignment and push_back on a fresh entry both work.
  v["a"] = 1;
  v["b"]["c"] = "deep";
  v["list"].push_back(true);
  ASSERT_TRUE(v.isDictionary());
  EXPECT_EQ(*v.find("a")->asInt(), 1);
  EXPECT_EQ(*v.find("b")->find("c")->asString(), "deep");
  EXPECT_EQ(v.find("list")->size(), 1u);
  EXPECT_EQ(v.find("missing"), nullptr);
  EXPECT_EQ(Value(3).find("a"), nullptr);
  EXPECT_NE(Value(1), Value(1u));  // kinds are distinct
}

TEST(DataValue, ReferenceDateSeconds) {
  const Date reference = dateFromUnixNanoseconds(kReferenceDateUnixSeconds * 1'000'000'000LL);
  EXPECT_EQ(secondsSinceReferenceDate(reference), 0.0);
  const Date later = reference + std::chrono::milliseconds(1500);
  EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(later), 1.5);
  EXPECT_EQ(dateFromSecondsSinceReferenceDate(1.5), later);
  EXPECT_EQ(dateFromSecondsSinceReferenceDate(-1.25), reference - std::chrono::milliseconds(1250));
  // Present-day dates keep microseconds through the double.
  const Date now = dateFromUnixNanoseconds(1'765'000'000'123'456'000LL);
  EXPECT_EQ(
      std::chrono::round<std::chrono::microseconds>(dateFromSecondsSinceReferenceDate(secondsSinceReferenceDate(now))),
      now);
}
