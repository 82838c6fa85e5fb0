// The device tracker over a fake host: what each field comes from, when a new device is made,
// the history of 5 and look-ups at a past time.

#include <gtest/gtest.h>

#include "Beacon/Internals/Model/BCLibraryIdentity.h"
#include "Beacon/Internals/Util/BCUserDefaults.h"
#include "platform/app/app_identity.h"
#include "platform/data/json.h"
#include "records_test_support.h"

namespace records_test {
namespace {

using namespace std::chrono_literals;

// Stands in for the machine so each test can set the model, vendor, languages, locale, time zone
// and screen; the fixed OS strings are what the field test expects back word for word.
class FakeHost : public platform::HostInformation {
 public:
  std::optional<std::string> machineModel() const override { return model; }
  std::optional<std::string> machineVendor() const override { return vendor; }
  std::string osName() const override { return "Linux"; }
  std::optional<std::string> osVersion() const override { return "6.1.0"; }
  std::optional<std::string> osBuild() const override { return "6.1.0-18-amd64; Debian GNU/Linux 12 (bookworm)"; }
  std::vector<std::string> preferredLanguages() const override { return languages; }
  std::string currentLocaleName() const override { return current; }
  long timeZoneOffsetSeconds() const override { return offsetSeconds; }
  std::optional<platform::ScreenInfo> mainScreen() const override { return screen; }

  std::optional<std::string> model = "ThinkPad X1";
  std::optional<std::string> vendor = "LENOVO";
  std::vector<std::string> languages = {"en_US.UTF-8"};
  std::string current = "en_US.UTF-8";
  // Seconds, so -12600; the device reports this in minutes, giving the -210 the tests check.
  long offsetSeconds = -210 * 60;
  // Empty by default, which the device turns into "0x0"; only the first test installs a screen.
  std::optional<platform::ScreenInfo> screen;
};

class ContextDeviceTrackerTest : public TelemetryFixture {
 protected:
  void SetUp() override {
    TelemetryFixture::SetUp();
    host = std::make_shared<FakeHost>();
    // Installed before any sharedInstance call in a test, because creating the tracker already
    // builds and stores its first record from the host.
    BCDeviceTracker::setHostInformation(host);
  }
  std::shared_ptr<FakeHost> host;
};

TEST_F(ContextDeviceTrackerTest, FieldsComeFromTheHostTheApplicationAndTheLibrary) {
  // 1440x900 points at scale 2 is 2880x1800 pixels, which the device writes height first as
  // "1800x2880".
  host->screen = platform::ScreenInfo{1440, 900, 2};
  auto device = BCDeviceTracker::sharedInstance()->device();
  const auto& app = platform::AppIdentity::main();
  EXPECT_EQ(device->sdkName(), "beacon.macos");
  EXPECT_EQ(device->sdkVersion(), "2.5.1");
  EXPECT_EQ(device->model(), "ThinkPad X1");
  EXPECT_EQ(device->oemName(), "LENOVO");
  EXPECT_EQ(device->osName(), "Linux");
  EXPECT_EQ(device->osVersion(), "6.1.0");
  EXPECT_EQ(device->osBuild(), "6.1.0-18-amd64; Debian GNU/Linux 12 (bookworm)");
  // "en_US.UTF-8" loses its encoding suffix.
  EXPECT_EQ(device->locale(), "en_US");
  EXPECT_EQ(device->timeZoneOffset(), -210);
  EXPECT_EQ(device->screenSize(), "1800x2880") << "height first, in pixels";
  EXPECT_EQ(device->appVersion(), app.infoString("CFBundleShortVersionString"));
  EXPECT_EQ(device->appBuild(), app.infoString("CFBundleVersion"));
  EXPECT_EQ(device->appNamespace(), app.bundleIdentifier);
  EXPECT_EQ(device->carrierName(), std::nullopt);
  EXPECT_EQ(device->wrapperSdkName(), std::nullopt);
  EXPECT_TRUE(device->isValid());
}

TEST_F(ContextDeviceTrackerTest, NoScreenAndNoVendor) {
  host->vendor.reset();
  auto device = BCDeviceTracker::sharedInstance()->device();
  EXPECT_EQ(device->screenSize(), "0x0");
  EXPECT_EQ(device->oemName(), std::nullopt);
  // An absent optional field is left out of the dictionary rather than written as null.
  EXPECT_FALSE(device->serializeToDictionary().contains("oemName"));
}

// The preferred language gives the language and script; when it has no country, the country of the
// current locale fills in, so "de" with "fr_CH.UTF-8" gives "de_CH". With no preferred languages
// the current locale is used alone, and "C.UTF-8" falls back to "en".
TEST_F(ContextDeviceTrackerTest, LocaleText) {
  struct Case {
    std::vector<std::string> languages;
    std::string current;
    std::string locale;
  } cases[] = {
      {{"en_US.UTF-8"}, "C", "en_US"},      {{"zh-Hant-TW"}, "C", "zh-Hant_TW"}, {{"de"}, "fr_CH.UTF-8", "de_CH"},
      {{"sr_RS@latin"}, "C", "sr-Latn_RS"}, {{}, "pt_BR.UTF-8", "pt_BR"},        {{}, "C.UTF-8", "en"},
  };
  for (const auto& c : cases) {
    host->languages = c.languages;
    host->current = c.current;
    EXPECT_EQ(BCDeviceTracker::sharedInstance()->locale(), c.locale) << c.current;
  }
}

TEST_F(ContextDeviceTrackerTest, FirstStartStoresOneRecordAndLaterStartsBuildNothingUntilAsked) {
  auto tracker = BCDeviceTracker::sharedInstance();
  EXPECT_EQ(tracker->deviceHistory().size(), 1u);
  // The first start writes the new record to the stored history at once.
  EXPECT_TRUE(BCUserDefaults::shared().objectForKey("pastDevicesKey").has_value());
  auto first = tracker->device();
  EXPECT_EQ(tracker->device(), first) << "cached until something changes";
  EXPECT_EQ(tracker->deviceHistory().size(), 1u);

  // Dropping the singleton acts as a relaunch; the loaded device is compared by value through
  // isEqual, not by pointer, since it is a new object.
  BCDeviceTracker::resetSharedInstance();
  auto next = BCDeviceTracker::sharedInstance();
  ASSERT_EQ(next->deviceHistory().size(), 1u) << "loaded, nothing built";
  EXPECT_TRUE(next->deviceHistory()[0].device()->isEqual(*first));
}

TEST_F(ContextDeviceTrackerTest, SixChangesKeepTheFiveNewest) {
  auto tracker = BCDeviceTracker::sharedInstance();
  for (int i = 1; i <= 6; ++i) {
    // Each change gets its own second so the records have distinct times.
    clock().advance(1s);
    tracker->setCountryCode("C" + std::to_string(i));
    EXPECT_EQ(tracker->device()->carrierCountry(), "C" + std::to_string(i));
  }
  auto history = tracker->deviceHistory();
  // The first record, with no country, plus six changes makes seven; the two oldest, the first and
  // C1, are dropped, leaving C2 to C6.
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history.front().device()->carrierCountry(), "C2");
  EXPECT_EQ(history.back().device()->carrierCountry(), "C6");
}

TEST_F(ContextDeviceTrackerTest, DeviceAtATime) {
  auto tracker = BCDeviceTracker::sharedInstance();  // record 0, country none
  auto t0 = now();
  clock().advance(10s);
  tracker->setCountryCode("A");
  // Calling device() right after the change builds the new record now, so its time is the fake
  // clock's current time, captured next as tA.
  tracker->device();
  auto tA = now();
  clock().advance(10s);
  tracker->setCountryCode("B");
  tracker->device();
  auto tB = now();

  // A lookup answers the newest record strictly older than the time; when none is older, the
  // oldest answers, and here it has no country.
  EXPECT_EQ(tracker->deviceForTimestamp(t0 - 1s)->carrierCountry(), std::nullopt) << "before the oldest";
  EXPECT_EQ(tracker->deviceForTimestamp(tA)->carrierCountry(), std::nullopt) << "equal: the one before";
  EXPECT_EQ(tracker->deviceForTimestamp(tA + 1ns)->carrierCountry(), "A");
  EXPECT_EQ(tracker->deviceForTimestamp(tB + 1h)->carrierCountry(), "B") << "after the newest";
  EXPECT_EQ(tracker->deviceForTimestamp(std::nullopt), tracker->device()) << "no time: the current one";
}

TEST_F(ContextDeviceTrackerTest, ClearingAndRefreshing) {
  auto tracker = BCDeviceTracker::sharedInstance();
  tracker->clearDevices();
  EXPECT_FALSE(BCUserDefaults::shared().objectForKey("pastDevicesKey").has_value());
  EXPECT_TRUE(tracker->deviceHistory().empty());
  tracker->device();
  EXPECT_EQ(tracker->deviceHistory().size(), 1u);
  EXPECT_TRUE(BCUserDefaults::shared().objectForKey("pastDevicesKey").has_value());

  // 3600 seconds east is 60 minutes; the cached device keeps -210 until refreshDeviceNextTime
  // marks it to be rebuilt.
  host->offsetSeconds = 3600;
  EXPECT_EQ(tracker->device()->timeZoneOffset(), -210) << "not noticed by itself";
  BCDeviceTracker::refreshDeviceNextTime();
  EXPECT_EQ(tracker->device()->timeZoneOffset(), 60);

  tracker->setWrapperSdk(
      std::make_shared<BCWrapperSdk>("1.0", "wrapper", std::nullopt, std::nullopt, std::nullopt, "hash"));
  auto device = tracker->device();
  EXPECT_EQ(device->wrapperSdkName(), "wrapper");
  EXPECT_EQ(device->liveUpdatePackageHash(), "hash");
}

TEST_F(ContextDeviceTrackerTest, ACorruptStoredHistoryStartsOver) {
  // Bytes that do not read as a stored history are dropped with a warning, and the tracker starts
  // again with one fresh record.
  BCUserDefaults::shared().setObject(platform::Value(platform::Bytes{9, 9, 9}), "pastDevicesKey");
  auto tracker = BCDeviceTracker::sharedInstance();
  EXPECT_EQ(tracker->deviceHistory().size(), 1u);
  EXPECT_TRUE(logged(BCLogLevelWarning, "Stored history \"pastDevicesKey\" is unreadable"));
}

TEST_F(ContextDeviceTrackerTest, LookUpsRunBesideChanges) {
  auto tracker = BCDeviceTracker::sharedInstance();
  std::atomic<bool> done{false};
  // Reads the device at the current time over and over while the main thread keeps adding devices,
  // so lookups and changes run at the same moment.
  std::thread reader([&] {
    while (!done) (void)tracker->deviceForTimestamp(now());
  });
  for (int i = 0; i < 50; ++i) {
    tracker->setCountryCode("C" + std::to_string(i));
    tracker->device();
  }
  done = true;
  reader.join();
  // After 50 changes only the five newest records remain.
  EXPECT_EQ(tracker->deviceHistory().size(), 5u);
}

TEST_F(ContextDeviceTrackerTest, TheRealMachineGivesAValidDevice) {
  // Without an injected host the tracker reads the real machine.
  BCDeviceTracker::setHostInformation(nullptr);
  auto device = BCDeviceTracker::sharedInstance()->device();
  EXPECT_TRUE(device->isValid());
  EXPECT_EQ(device->osName(), "Linux");
  EXPECT_TRUE(device->model().has_value());
  EXPECT_EQ(device->screenSize(), "0x0") << "no desktop has installed a screen";
}

}  // namespace
}  // namespace records_test
