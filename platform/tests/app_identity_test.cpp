/*
 * Checks the main app identity's bundle identifier, its nonempty version, and that its information
 * dictionary holds the same two values.
 */
#include "platform/app/app_identity.h"

#include <gtest/gtest.h>

TEST(AppIdentity, BuildTimeRecordFillsInformationDictionary) {
  const auto& id = platform::AppIdentity::main();
  EXPECT_EQ(id.bundleIdentifier, "io.kestrix.Kestrix");
  EXPECT_FALSE(id.version.empty());
  EXPECT_EQ(id.info.at("CFBundleIdentifier"), id.bundleIdentifier);
  EXPECT_EQ(id.info.at("CFBundleShortVersionString"), id.version);
}
