// The custom-properties builder's key and value checks, and the library identity record as the
// binary itself holds it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <thread>
#include <unistd.h>

#include "Beacon/Internals/Model/BCCustomPropertiesLog.h"
#include "Beacon/Internals/Model/BCLibraryIdentity.h"
#include "Beacon/testing/records_samples.h"
#include "platform/data/json.h"
#include "platform/testing/temp_folder.h"
#include "records_test_support.h"

namespace records_test {
namespace {

class RecordsCustomPropertiesTest : public TelemetryFixture {};

// A key is accepted only if it starts with a letter, continues with letters and digits only, and
// is 1 to 128 characters long. Underscores, spaces, an empty key, a missing key, 129 characters
// and the escaped bytes beyond ASCII are all refused.
TEST_F(RecordsCustomPropertiesTest, KeyRules) {
  struct Case {
    std::optional<std::string> key;
    bool accepted;
  } cases[] = {{"a", true},           {"abc123", true},      {std::string(128, 'k'), true},
               {"1abc", false},       {"a_b", false},        {"a b", false},
               {"", false},           {std::nullopt, false}, {std::string(129, 'k'), false},
               {"caf\xC3\xA9", false}};
  for (const auto& c : cases) {
    BCCustomProperties properties;
    // setString takes the value first and the key second; "v" is the value here.
    properties.setString("v", c.key);
    EXPECT_EQ(properties.propertiesImmutableCopy().size(), c.accepted ? 1u : 0u)
        << c.key.value_or("(none)").substr(0, 12);
  }
  EXPECT_TRUE(logged(BCLogLevelError, "Custom property \"1abc\" must match \"^[a-zA-Z][a-zA-Z0-9]*$\""));
  EXPECT_TRUE(logged(BCLogLevelError, "length cannot be longer than \"128\" characters."));
}

TEST_F(RecordsCustomPropertiesTest, AtMostSixtyKeysButExistingOnesMayChange) {
  BCCustomProperties properties;
  // Keys k0 through k59 fill the 60-item cap, so the 61st key, k60, is refused with an error.
  for (int i = 0; i < 60; ++i) properties.setNumber(platform::Value(i), "k" + std::to_string(i));
  properties.setString("v", "k60");
  EXPECT_EQ(properties.propertiesImmutableCopy().size(), 60u);
  EXPECT_TRUE(logged(BCLogLevelError, "Custom properties cannot contain more than \"60\" items."));
  // The setters return the builder, which allows chaining. Changing an existing key is allowed but
  // logs a warning. Clearing a key keeps it in the map with a null value rather than removing it.
  properties.setString("changed", "k5").clearPropertyForKey("k6");
  auto copy = properties.propertiesImmutableCopy();
  EXPECT_EQ(copy.at("k5"), platform::Value("changed"));
  EXPECT_TRUE(copy.at("k6").isNull());
  EXPECT_TRUE(logged(BCLogLevelWarning, "Custom property \"k5\" is already set or cleared and will be overridden."));
}

TEST_F(RecordsCustomPropertiesTest, ValueRules) {
  BCCustomProperties properties;
  // Of these nine calls, only "ok", "flag", "one" and "when" are stored. A string value of 129
  // characters is refused, as are NaN, infinity and both missing values.
  properties.setString(std::string(128, 'x'), "ok")
      .setString(std::string(129, 'x'), "tooLong")
      .setNumber(platform::Value(std::nan("")), "nan")
      .setNumber(platform::Value(std::numeric_limits<double>::infinity()), "inf")
      .setNumber(std::nullopt, "none")
      .setString(std::nullopt, "noString")
      .setBool(true, "flag")
      .setNumber(platform::Value(1), "one")
      .setDate(sampleTime(), "when");
  auto copy = properties.propertiesImmutableCopy();
  EXPECT_EQ(copy.size(), 4u);
  for (const char* refused : {"tooLong", "nan", "inf", "none", "noString"})
    EXPECT_EQ(copy.count(refused), 0u) << refused;
  EXPECT_TRUE(logged(BCLogLevelError, "Custom property value cannot be NaN or infinite."));
  EXPECT_TRUE(logged(BCLogLevelError, "Custom property value cannot be null, did you mean to call clear?"));

  // Lengths count UTF-16 units: 64 characters outside the basic plane are 128 units.
  std::string wide;
  // Each four-byte sequence counts as two UTF-16 units, so wide is exactly at the 128 limit, and
  // one more "x" makes 129, which is refused.
  for (int i = 0; i < 64; ++i) wide += "\xF0\x9F\x98\x80";
  BCCustomProperties units;
  units.setString(wide, "wide").setString(wide + "x", "wider");
  EXPECT_EQ(units.propertiesImmutableCopy().size(), 1u);

  // The properties serialize as an array of objects, each carrying a name and a type word, such as
  // "boolean" for bool values and "number" for numbers.
  BCCustomPropertiesLog log;
  log.setProperties(properties.propertiesImmutableCopy());
  auto json = log.serializeToDictionary()["properties"];
  for (const auto& property : json) {
    if (property["name"] == "flag") {
      EXPECT_EQ(property["type"], "boolean");
    }
    if (property["name"] == "one") {
      EXPECT_EQ(property["type"], "number");
    }
  }
}

TEST_F(RecordsCustomPropertiesTest, LogValidity) {
  auto log = sampleCustomPropertiesLog();
  EXPECT_TRUE(log->isValid());
  // Both an empty property map and no map at all make the log invalid.
  log->setProperties(BCCustomProperties::Properties{});
  EXPECT_FALSE(log->isValid());
  log->setProperties(std::nullopt);
  EXPECT_FALSE(log->isValid());
}

// Four threads try 20 distinct keys each, 80 in total. Exactly 60 must be stored, so the cap check
// and the insert must happen as one step under contention.
TEST_F(RecordsCustomPropertiesTest, ManyThreadsFillOneBuilder) {
  BCCustomProperties properties;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) properties.setString("v", "t" + std::to_string(t) + "k" + std::to_string(i));
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(properties.propertiesImmutableCopy().size(), 60u) << "the cap holds under contention";
}

TEST(RecordsLibraryIdentityTest, TheSectionOfTheExecutableHoldsTheRecord) {
  EXPECT_EQ(BCLibraryIdentity::sdkName(), "beacon.macos");
  EXPECT_EQ(BCLibraryIdentity::sdkVersion(), "2.5.1");
  EXPECT_EQ(BCLibraryIdentity::sdkBuild(), "1");

  // objcopy reads the section out of this very executable.
  kx_test::TempFolder folder("kx-identity");
  ASSERT_TRUE(folder.created());
  std::string out = (folder.path() / "section.bin").string();
  // /proc/<pid>/exe is the running executable on Linux. Stderr is merged into stdout, and system()
  // returns 0 only if objcopy succeeded.
  std::string command =
      "objcopy -O binary --only-section=__bc_ios /proc/" + std::to_string(::getpid()) + "/exe '" + out + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out, std::ios::binary);
  std::string section((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 97 bytes are one leading byte followed by three 32-byte text fields at offsets 1, 33 and 65.
  ASSERT_EQ(section.size(), 97u);
  EXPECT_EQ(section[0], '\x01');
  // Each field must be text followed only by NUL bytes. The text must not fill all 32 bytes: if it
  // did, find('\0') would return npos and the check would fail. c_str() cuts the text at its first
  // NUL.
  auto field = [&](std::size_t offset) {
    std::string text = section.substr(offset, 32);
    EXPECT_EQ(text.find_last_not_of('\0') + 1, text.find('\0')) << "zero-padded after the text";
    return std::string(text.c_str());
  };
  EXPECT_EQ(field(1), "beacon.macos");
  EXPECT_EQ(field(33), "2.5.1");
  EXPECT_EQ(field(65), "1");
}

}  // namespace
}  // namespace records_test
