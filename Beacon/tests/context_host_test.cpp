// The real host facts on Linux, checked against the system's own tools, and the reading of
// locale names.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "platform/host/host_information.h"
#include "platform/host/locale_name.h"
#include "platform/testing/scoped_environment.h"

namespace {

// Runs a shell command and returns what it prints, with trailing newlines removed so the text
// compares directly with values the host reads.
std::string run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  ::pclose(pipe);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

using kx_test::ScopedEnvironment;

TEST(ContextHostTest, TimeZoneOffsetAgreesWithTheDateCommand) {
  auto host = platform::HostInformation::system();
  // Zones in POSIX TZ form, where the sign counts west of UTC: "IST-5:30" is 5 h 30 min east, so
  // date prints "+0530", giving 330 minutes and 19800 seconds; "XYZ+0:30" gives "-0030" and -1800.
  for (const char* zone : {"UTC0", "XYZ+0:30", "NST+3:30", "IST-5:30", "ABC-14"}) {
    ScopedEnvironment environment;
    // Setting TZ in this process makes the host read the same zone the date command is given.
    environment.set("TZ", zone);
    // date prints +hhmm east of UTC.
    std::string z = run(std::string("TZ='") + zone + "' date +%z");
    ASSERT_EQ(z.size(), 5u) << z;
    // Characters 1-2 are hours and 3-4 minutes; the sign is applied afterwards.
    long minutes = std::stol(z.substr(1, 2)) * 60 + std::stol(z.substr(3, 2));
    if (z[0] == '-') minutes = -minutes;
    EXPECT_EQ(host->timeZoneOffsetSeconds(), minutes * 60) << zone;
  }
}

TEST(ContextHostTest, ModelVendorAndVersionsAgreeWithTheSystem) {
  auto host = platform::HostInformation::system();
  std::ifstream product("/sys/class/dmi/id/product_name");
  std::string expectedModel;
  // The model is the DMI product name, or the machine architecture when that file is missing or
  // empty.
  if (!product || !std::getline(product, expectedModel) || expectedModel.empty()) expectedModel = run("uname -m");
  EXPECT_EQ(host->machineModel(), expectedModel);
  if (!std::ifstream("/sys/class/dmi/id/sys_vendor")) {
    EXPECT_EQ(host->machineVendor(), std::nullopt);
  }

  EXPECT_EQ(host->osName(), "Linux");
  std::string release = run("uname -r");
  auto version = host->osVersion();
  ASSERT_TRUE(version.has_value());
  // The version minus its last dot part must start the release, so "6.1.0" checks for "6.1" at the
  // front of "6.1.0-18-amd64".
  EXPECT_EQ(release.rfind(version->substr(0, version->rfind('.')), 0), 0u) << *version << " vs " << release;
  auto build = host->osBuild();
  ASSERT_TRUE(build.has_value());
  // The build begins with the full kernel release and, when os-release gives a pretty name, also
  // contains it.
  EXPECT_EQ(build->rfind(release, 0), 0u) << *build;
  std::string pretty = run(". /etc/os-release && printf %s \"$PRETTY_NAME\"");
  if (!pretty.empty()) {
    EXPECT_NE(build->find(pretty), std::string::npos) << *build;
  }
}

TEST(ContextHostTest, LanguagesComeFromTheEnvironment) {
  auto host = platform::HostInformation::system();
  ScopedEnvironment environment;
  // The LC_ variables are cleared so only LANG and LANGUAGE decide the results.
  environment.set("LC_ALL", nullptr);
  environment.set("LC_MESSAGES", nullptr);
  environment.set("LC_CTYPE", nullptr);
  environment.set("LANG", "de_DE.UTF-8");
  environment.set("LANGUAGE", "fr_CH:en");
  // LANGUAGE is a colon-separated list and wins over LANG for the preferred languages, while the
  // current locale still comes from LANG.
  EXPECT_EQ(host->preferredLanguages(), (std::vector<std::string>{"fr_CH", "en"}));
  EXPECT_EQ(host->currentLocaleName(), "de_DE.UTF-8");
  environment.set("LANGUAGE", nullptr);
  EXPECT_EQ(host->preferredLanguages(), (std::vector<std::string>{"de_DE.UTF-8"}));
  environment.set("LANG", nullptr);
  // With neither set, the current locale is "C" and there are no preferred languages.
  EXPECT_EQ(host->currentLocaleName(), "C");
  EXPECT_TRUE(host->preferredLanguages().empty());
}

TEST(ContextHostTest, ScreenComesFromTheInstalledProvider) {
  auto host = platform::HostInformation::system();
  EXPECT_FALSE(host->mainScreen().has_value());
  platform::setMainScreenProvider([] { return platform::ScreenInfo{1440, 900, 2}; });
  auto screen = host->mainScreen();
  // The provider is removed before the asserts so a failed check cannot leave it installed for
  // later tests.
  platform::setMainScreenProvider(nullptr);
  ASSERT_TRUE(screen.has_value());
  EXPECT_EQ(screen->widthPoints, 1440);
  EXPECT_FALSE(host->mainScreen().has_value());
}

TEST(ContextHostTest, LocaleNames) {
  struct Case {
    const char* name;
    const char* language;
    const char* script;
    const char* country;
  } cases[] = {
      {"en_US.UTF-8", "en", "", "US"},
      {"zh_TW", "zh", "", "TW"},
      {"zh-Hant-TW", "zh", "Hant", "TW"},
      {"sr_RS@latin", "sr", "Latn", "RS"},
      {"C", "en", "", ""},
      {"POSIX", "en", "", ""},
      {"C.UTF-8", "en", "", ""},
      {"", "en", "", ""},
      {"es_419", "es", "", "419"},
      {"de", "de", "", ""},
      {"uz_UZ.UTF-8@cyrillic", "uz", "Cyrl", "UZ"},
  };
  // Encoding suffixes are dropped, "@latin" and "@cyrillic" become the scripts "Latn" and "Cyrl",
  // a numeric region such as 419 stays the country, and C, POSIX and empty names read as "en".
  for (const auto& c : cases) {
    auto parts = platform::parseLocaleName(c.name);
    EXPECT_EQ(parts.language, c.language) << c.name;
    EXPECT_EQ(parts.script, c.script) << c.name;
    EXPECT_EQ(parts.country, c.country) << c.name;
  }
}

}  // namespace
