// The platform pieces analytics builds on: the platform UUID and the device id made from it,
// the view-controller hook and page names, the activation notices.
#include <fstream>

#include "BeaconAnalytics/BCAnalyticsCategory.h"
#include "BeaconAnalytics/Model/BCPageLog.h"
#include "BeaconAnalytics/TransmissionTarget/BCPropertyConfigurator.h"
#include "BeaconAnalytics/tests/analytics_test_support.h"
#include "platform/app/platform_uuid.h"
#include "platform/app/view_controller.h"
#include "platform/data/json.h"

namespace {

using AnalyticsPlatformTest = AnalyticsFixture;

// Exercises the platform layer beneath analytics. It covers reading a platform UUID from a
// product-UUID file or a machine-id file, and the device id built on that UUID. It also covers how
// view-controller class names map to page names, and the appear hook that turns controller
// appearances into page logs. NamedController counts its own appearance steps, so a test can see
// that the hook runs alongside the controller's own willAppear rather than replacing it.
void write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }

class NamedController : public platform::ViewController {
 public:
  explicit NamedController(std::string name) : name_(std::move(name)) {}
  std::string className() const override { return name_; }
  // Incremented by willAppear; the hook test reads it to check that the controller's own step
  // still runs.
  int ownSteps = 0;

 protected:
  void willAppear() override { ++ownSteps; }

 private:
  std::string name_;
};

// Overrides the appearance step without calling the base: never reaches the hook.
class SilentController : public NamedController {
 public:
  SilentController() : NamedController("SilentViewController") {}
  void viewWillAppear() override {}
};

}  // namespace

TEST_F(AnalyticsPlatformTest, PlatformUuidSources) {
  const auto product = root_.path() / "product_uuid";
  const auto machine = root_.path() / "machine-id";
  const auto missing = root_.path() / "missing";
  write(product, "4c4c4544-0042-3510-8051-b4c04f4e4d32\n");
  write(machine, "0123456789abcdef0123456789abcdef\n");
  // The product file wins when present; its text is trimmed of the newline and upper-cased.
  EXPECT_EQ(platform::platformUuidFrom(product, machine), "4C4C4544-0042-3510-8051-B4C04F4E4D32");
  // When falling back to the machine id, its 32 hex digits are grouped 8-4-4-4-12 and upper-cased.
  EXPECT_EQ(platform::platformUuidFrom(missing, machine), "01234567-89AB-CDEF-0123-456789ABCDEF");
  write(machine, "not an id\n");
  // Text that is not 32 hex digits gives no UUID at all rather than a partial one.
  EXPECT_EQ(platform::platformUuidFrom(missing, machine), std::nullopt);
  EXPECT_EQ(platform::platformUuidFrom(missing, missing), std::nullopt);
}

TEST_F(AnalyticsPlatformTest, DeviceIdentifierFollowsTheMachine) {
  // The truth: what this machine's files say.
  std::optional<std::string> expected = platform::platformUuidFrom("/sys/class/dmi/id/product_uuid", "/etc/machine-id");
  auto id = BCPropertyConfigurator::getDeviceIdentifier();
  if (expected) {
    EXPECT_EQ(id, "u:" + *expected);
    // 38 is the two-character "u:" prefix plus a 36-character UUID.
    EXPECT_EQ(id->size(), 38u);
  } else {
    EXPECT_EQ(id, std::nullopt);  // never "u:" with nothing after it
  }
}

TEST_F(AnalyticsPlatformTest, PageNames) {
  struct Case {
    const char* className;
    std::optional<std::string> page;
  };
  const Case cases[] = {{"SettingsViewController", "Settings"},  {"Module.AboutViewController", "About"},
                        {"ViewController", "ViewController"},    {"Preferences", "Preferences"},
                        {"NSTabViewController", std::nullopt},   {"MyTabViewController", "MyTab"},
                        {"NSSplitViewController", std::nullopt}, {"NSPageController", std::nullopt}};
  // The "ViewController" suffix and any module prefix before a dot are stripped. A bare
  // "ViewController" and names without the suffix stay as they are, while the NS-prefixed
  // framework controllers give no page.
  for (const auto& c : cases) EXPECT_EQ(BCAnalyticsCategory::pageNameForClassName(c.className), c.page) << c.className;
}

TEST_F(AnalyticsPlatformTest, HookTracksPagesOrKeepsTheLastMissedOne) {
  BCAnalyticsCategory::activateCategory();
  // activateCategory has already installed the hook, so a second install is refused.
  EXPECT_FALSE(platform::ViewController::installAppearHook([](platform::ViewController&) {}));
  EXPECT_TRUE(platform::ViewController::isAppearHookInstalled());
  BCAnalytics::classSetAutoPageTrackingEnabled(true);
  BCAnalyticsCategory::setMissedPageViewName(std::nullopt);

  NamedController first("FirstViewController"), second("Module.SecondViewController");
  first.viewWillAppear();
  second.viewWillAppear();  // not started: only the last name is kept
  EXPECT_EQ(first.ownSteps, 1);
  // Only the last missed name is kept, already reduced to its page name.
  EXPECT_EQ(BCAnalyticsCategory::missedPageViewName(), "Second");

  start();
  NamedController settings("SettingsViewController");
  settings.viewWillAppear();
  SilentController silent;
  silent.viewWillAppear();
  auto pages = recorder->of("page");
  // Only the Settings appearance produced a page log here, and the missed name is no longer held
  // either.
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<BCLogWithNameAndProperties>(pages[0].log)->name(), "Settings");
  EXPECT_EQ(BCAnalyticsCategory::missedPageViewName(), std::nullopt);

  BCAnalytics::classSetAutoPageTrackingEnabled(false);
  // With auto tracking off, this appearance adds no page log.
  settings.viewWillAppear();
  EXPECT_EQ(recorder->of("page").size(), 1u);
}
