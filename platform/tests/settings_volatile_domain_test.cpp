// The settings store's volatile domain: settings for one run, above the stored ones, never written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/settings/settings.h"
#include "platform/testing/temp_folder.h"

using namespace platform;

TEST(SettingsVolatileDomain, WinsOverStoredValuesForThisStoreOnlyAndIsNeverWritten) {
  kx_test::TempFolder temp("kx-settings-volatile");
  ASSERT_TRUE(temp.created());
  const auto file = temp.path() / "settings";
  std::vector<std::string> seen;
  {
    Settings store(file);
    store.setInteger(1, "IconSize");
    store.registerDefaults({{"ShowNumKeys", Value(true)}});
    store.addObserver("IconSize", [&](const std::string& key, const Value& v) {
      seen.push_back(key + "=" + std::to_string(v.asInt() ? *v.asInt() : -1));
    });
    store.setVolatileDomain({{"IconSize", Value(int64_t(5))}, {"ShowNumKeys", Value(false)}});
    EXPECT_EQ(store.integerForKey("IconSize"), 5);
    EXPECT_FALSE(store.boolForKey("ShowNumKeys"));
    EXPECT_EQ(store.dictionaryRepresentation().at("IconSize"), Value(int64_t(5)));
    EXPECT_EQ(store.persistentDomain().at("IconSize"), Value(int64_t(1)));
    // A write while the volatile value stands is stored, and shows once the volatile value goes.
    store.setInteger(3, "IconSize");
    EXPECT_EQ(store.integerForKey("IconSize"), 5);
    ASSERT_TRUE(store.synchronize());
    store.setVolatileDomain({});
    EXPECT_EQ(store.integerForKey("IconSize"), 3);
    EXPECT_TRUE(store.boolForKey("ShowNumKeys"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"IconSize=5", "IconSize=3"}));
  Settings reopened(file);
  EXPECT_EQ(reopened.integerForKey("IconSize"), 3);
  EXPECT_FALSE(reopened.containsKey("ShowNumKeys"));
}
