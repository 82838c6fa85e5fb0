// The simulated desktop's model: loading its JSON layout, what actions do to it and how they are
// recorded, the window list, the event taps and the accessibility tree.
#include <gtest/gtest.h>
#include <poll.h>

#include "platform/desktop/accessibility.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/desktop_json.h"
#include "platform/testing/temp_folder.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

using namespace platform;
using Kind = DesktopAction::Kind;

namespace {
// One screen whose visible frame leaves out 70 points at the bottom and 22 at the top; pid 3 is
// hidden; pid 4 is named Dock, may not activate, and owns window 99 on a very low layer, which the
// window list treats as a desktop element. Window 21 is minimised. The dock lists one title of a
// running application and one title, "Gone", that matches none.
const char* kDesktop = R"({
  "screens": [{"frame": [0, 0, 1440, 900], "visibleFrame": [0, 70, 1440, 808]}],
  "applications": [
    {"pid": 1, "name": "One", "bundleIdentifier": "org.test.one"},
    {"pid": 2, "name": "Two"},
    {"pid": 3, "name": "Three", "hidden": true},
    {"pid": 4, "name": "Dock", "bundleIdentifier": "com.apple.dock", "activationPolicy": "prohibited"}
  ],
  "windows": [
    {"number": 10, "owner": 1, "title": "a", "bounds": [0, 0, 100, 100]},
    {"number": 20, "owner": 2, "title": "b", "bounds": [0, 0, 100, 100]},
    {"number": 21, "owner": 2, "title": "b2", "bounds": [0, 0, 100, 100], "minimized": true},
    {"number": 30, "owner": 3, "title": "c", "bounds": [0, 0, 100, 100]},
    {"number": 99, "owner": 4, "title": "desktop", "layer": -2147483603, "bounds": [0, 0, 1440, 900]}
  ],
  "dock": [{"title": "Two", "statusLabel": "5"}, {"title": "Gone", "statusLabel": "1"}]
})";

// Loads kDesktop and makes it current. On failure the expectation reports the message, and null is
// installed and returned.
std::shared_ptr<Desktop> makeModelDesktop() {
  auto r = loadDesktopJSON(kDesktop, "test", ".");
  EXPECT_TRUE(r) << r.errorMessage();
  Desktop::setCurrent(r.valueOr(nullptr));
  return r.valueOr(nullptr);
}

// Reduces a window list to its window numbers, keeping their order.
std::vector<uint32_t> numbers(const std::vector<WindowInfo>& list) {
  std::vector<uint32_t> out;
  for (const auto& w : list) out.push_back(w.number);
  return out;
}
}  // namespace

// Clears the current desktop after each test so the next one starts without it.
class DesktopModelTest : public ::testing::Test {
 protected:
  void TearDown() override { Desktop::setCurrent(nullptr); }
};

TEST_F(DesktopModelTest, LoadsTheLayout) {
  auto d = makeModelDesktop();
  ASSERT_EQ(d->screenLayout().screens().size(), 1u);
  EXPECT_EQ(d->screenLayout().screens()[0].visibleFrame, Rect(0, 70, 1440, 808));
  // All four applications count as running, the Dock among them.
  EXPECT_EQ(d->workspace().runningApplications().size(), 4u);
  EXPECT_TRUE(d->workspace().runningApplicationWithProcessIdentifier(3)->isHidden());
  EXPECT_EQ(d->workspace().runningApplicationWithProcessIdentifier(4)->activationPolicy(),
            ActivationPolicy::Prohibited);
  // Pid 1 names no icon in the layout yet still reports a valid one.
  EXPECT_TRUE(d->workspace().runningApplicationWithProcessIdentifier(1)->icon().isValid());
  // Without an explicit order, the order of the frontmost windows; regular applications only.
  EXPECT_EQ(d->workspace().applicationsInFrontToBackOrder(), (std::vector<pid_t>{1, 2, 3}));
  EXPECT_EQ(d->workspace().frontmostApplication()->processIdentifier(), 1);
}

TEST_F(DesktopModelTest, WindowListOptions) {
  auto d = makeModelDesktop();
  // With every window asked for, the list follows the load order.
  EXPECT_EQ(numbers(d->windowServer().windowList(kCGWindowListOptionAll)), (std::vector<uint32_t>{10, 20, 21, 30, 99}));
  // On screen only: not the minimised window, not the hidden application's.
  EXPECT_EQ(numbers(d->windowServer().windowList(kCGWindowListOptionOnScreenOnly)),
            (std::vector<uint32_t>{10, 20, 99}));
  // Excluding desktop elements drops the Dock's window 99.
  EXPECT_EQ(
      numbers(d->windowServer().windowList(kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements)),
      (std::vector<uint32_t>{10, 20}));
  // Index 1 is window 20, so its owner name comes from application 2.
  EXPECT_EQ(d->windowServer().windowList(0)[1].ownerName, "Two");
}

TEST_F(DesktopModelTest, ActionsChangeTheModelAndAreRecordedInOrder) {
  auto d = makeModelDesktop();
  auto two = d->workspace().runningApplicationWithProcessIdentifier(2);
  auto three = d->workspace().runningApplicationWithProcessIdentifier(3);
  EXPECT_TRUE(two->activateWithOptions(NSApplicationActivateAllWindows));
  EXPECT_EQ(d->workspace().frontmostApplication(), two);
  EXPECT_EQ(numbers(d->windowServer().windowList(0)).front(), 20u);
  EXPECT_TRUE(three->activateWithOptions(0));  // activation shows a hidden application
  EXPECT_FALSE(three->isHidden());
  EXPECT_TRUE(three->hide());
  EXPECT_EQ(d->workspace().frontmostApplication(), two);  // the next visible one takes the front
  // Termination removes the application from lookups by pid at once.
  EXPECT_TRUE(d->workspace().runningApplicationWithProcessIdentifier(1)->terminate());
  EXPECT_EQ(d->workspace().runningApplicationWithProcessIdentifier(1), nullptr);
  // One's window 10 is gone, and each activation brought that application's windows forward, so
  // Three's 30 leads, then Two's 20 and 21, with the Dock's 99 last.
  EXPECT_EQ(numbers(d->windowServer().windowList(0)),
            (std::vector<uint32_t>{30, 20, 21, 99}));  // Three was activated last
  // Reopening Two restores its minimised window 21.
  EXPECT_TRUE(d->workspace().reopenApplication(2));
  EXPECT_FALSE(d->windowServer().window(21)->minimized);

  std::vector<std::string> log;
  // describe turns each recorded action into text, using the desktop to look up names and pids.
  for (const auto& a : d->actionLog().actions()) log.push_back(describe(a, d.get()));
  // Only the five application actions are logged, in the order they happened; the window list
  // queries add nothing.
  EXPECT_EQ(log, (std::vector<std::string>{"activate Two (pid 2) options 1", "activate Three (pid 3) options 0",
                                           "hide Three (pid 3)", "terminate One (pid 1)", "reopen Two (pid 2)"}));
  // A terminated application's object stays, answering that it is gone.
  auto psn = d->workspace().getProcessForPID(2);
  ASSERT_TRUE(psn);
  EXPECT_TRUE(d->workspace().setFrontProcessWithOptions(*psn, 0));
  // Pid 1 has been terminated, so no process serial number is found for it.
  EXPECT_FALSE(d->workspace().getProcessForPID(1));
}

TEST_F(DesktopModelTest, TapsSeeEventsNewestFirstAndSwallowByTheNullType) {
  auto d = makeModelDesktop();
  std::vector<std::string> seen;
  // Created first with HeadInsert, so the tap created after it is placed ahead of it.
  auto passing = d->input().createEventTap(
      CGEventTapLocation::HID, CGEventTapPlacement::HeadInsert, CGEventTapOptions::Default, kCGEventMaskForAllEvents,
      [&](CGEventTapProxy, CGEventType, CGEvent* e, void*) {
        seen.push_back("old");
        return e;
      },
      nullptr);
  // Created second at the head, so it sees every event before the passing tap.
  auto swallowing = d->input().createEventTap(
      CGEventTapLocation::HID, CGEventTapPlacement::HeadInsert, CGEventTapOptions::Default, kCGEventMaskForAllEvents,
      [&](CGEventTapProxy, CGEventType, CGEvent* e, void*) {
        seen.push_back("new");
        // Setting the type to null swallows the event: no tap after this one sees it and it is not
        // delivered.
        if (e->integerValueField(kCGKeyboardEventKeycode) == vk::Q) e->setType(kCGEventNull);
        return e;
      },
      nullptr);
  passing->setEnabled(true);
  swallowing->setEnabled(true);
  d->input().sendEvent(CGEvent::keyboard(vk::Q, true, kCGEventFlagMaskCommand));
  d->input().sendEvent(CGEvent::keyboard(vk::W, true));
  // Q reached only the new tap, which swallowed it; W passed through new, then old.
  EXPECT_EQ(seen, (std::vector<std::string>{"new", "new", "old"}));
  // One entry per event: the swallowed Q, then W delivered to pid 1, the frontmost application.
  ASSERT_EQ(d->actionLog().actions().size(), 2u);
  EXPECT_EQ(d->actionLog().actions()[0].kind, Kind::EventSwallowed);
  EXPECT_EQ(d->actionLog().actions()[1].kind, Kind::KeyDelivered);
  EXPECT_EQ(d->actionLog().actions()[1].pid, 1);
  // Disabled and invalidated taps are skipped; the system's notice reaches each tap.
  swallowing->invalidate();
  passing->setEnabled(false);
  seen.clear();
  d->input().sendEvent(CGEvent::keyboard(vk::Q, true));
  EXPECT_TRUE(seen.empty());
  // The timeout notice reaches the passing tap even though it is disabled; the invalidated tap no
  // longer hears anything.
  d->input().disableTaps(kCGEventTapDisabledByTimeout);
  EXPECT_EQ(seen, std::vector<std::string>{"old"});
  // Without the accessibility permission no tap can be made.
  d->setProcessTrusted(false);
  EXPECT_EQ(d->input().createEventTap(
                CGEventTapLocation::HID, CGEventTapPlacement::HeadInsert, CGEventTapOptions::Default,
                kCGEventMaskForAllEvents, [](CGEventTapProxy, CGEventType, CGEvent* e, void*) { return e; }, nullptr),
            nullptr);
}

// Posted events are queued, not handled: nothing is logged until dispatchPendingEvents runs them.
TEST_F(DesktopModelTest, PostedEventsWaitForTheirSource) {
  auto d = makeModelDesktop();
  d->input().postEvent(CGEvent::keyboard(vk::A, true));
  d->input().postEvent(CGEvent::keyboard(vk::A, false));
  EXPECT_EQ(d->input().pendingEventCount(), 2u);
  EXPECT_TRUE(d->actionLog().actions().empty());
  // The source descriptor polls readable, with no wait, while events are queued, and stops being
  // readable once the queue is drained.
  pollfd p{d->input().eventSourceFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_EQ(d->input().dispatchPendingEvents(), 2u);
  EXPECT_EQ(d->actionLog().actions().size(), 2u);
  EXPECT_EQ(::poll(&p, 1, 0), 0);
}

TEST_F(DesktopModelTest, AccessibilityTree) {
  auto d = makeModelDesktop();
  AXValue v;
  // The Dock application's single child is the list that holds one element for each dock entry in
  // the layout.
  const AXUIElement dock = AXUIElementCreateApplication(4);
  ASSERT_EQ(AXUIElementCopyAttributeValue(dock, "AXChildren", v), kAXErrorSuccess);
  ASSERT_EQ(v.array.size(), 1u);
  std::vector<AXValue> items;
  // Asks for up to 100 children starting at index 0; both entries come back in layout order.
  ASSERT_EQ(AXUIElementCopyAttributeValues(v.array[0].element, "AXChildren", 0, 100, items), kAXErrorSuccess);
  ASSERT_EQ(items.size(), 2u);
  AXValue title, running, label;
  EXPECT_EQ(AXUIElementCopyAttributeValue(items[0].element, "AXTitle", title), kAXErrorSuccess);
  EXPECT_EQ(title.string, "Two");
  EXPECT_EQ(AXUIElementCopyAttributeValue(items[0].element, "AXIsApplicationRunning", running), kAXErrorSuccess);
  EXPECT_TRUE(running.boolean);
  EXPECT_EQ(AXUIElementCopyAttributeValue(items[0].element, "AXStatusLabel", label), kAXErrorSuccess);
  EXPECT_EQ(label.string, "5");
  EXPECT_EQ(AXUIElementCopyAttributeValue(items[1].element, "AXIsApplicationRunning", running), kAXErrorSuccess);
  EXPECT_FALSE(running.boolean);
  // Elements made separately for the same thing are equal.
  EXPECT_EQ(AXUIElementCreateApplication(2), AXUIElementCreateApplication(2));
  EXPECT_FALSE(AXUIElementCreateApplication(2) == AXUIElementCreateApplication(1));
  // A window's position can be written; the write is recorded.
  AXValue windows;
  ASSERT_EQ(AXUIElementCopyAttributeValue(AXUIElementCreateApplication(2), "AXWindows", windows), kAXErrorSuccess);
  ASSERT_EQ(windows.array.size(), 2u);
  EXPECT_EQ(AXUIElementSetAttributeValue(windows.array[0].element, "AXPosition", AXValue::ofPoint({5, 6})),
            kAXErrorSuccess);
  EXPECT_EQ(d->windowServer().window(20)->bounds.origin, (Point{5, 6}));
  // The position write is also recorded as the newest action.
  EXPECT_EQ(d->actionLog().actions().back().kind, Kind::SetAttribute);
  // Unknown attributes, gone processes, no permission.
  EXPECT_EQ(AXUIElementCopyAttributeValue(AXUIElementCreateApplication(2), "AXNothing", v),
            kAXErrorAttributeUnsupported);
  // No application has pid 77, so the element is invalid.
  EXPECT_EQ(AXUIElementCopyAttributeValue(AXUIElementCreateApplication(77), "AXTitle", v), kAXErrorInvalidUIElement);
  d->setProcessTrusted(false);
  // Without the accessibility permission, every attribute read fails as API disabled.
  EXPECT_EQ(AXUIElementCopyAttributeValue(AXUIElementCreateApplication(2), "AXTitle", v), kAXErrorAPIDisabled);
}

// A bad layout and the text its error message must begin with.
struct LoadErrorCase {
  const char* json;
  const char* message;
};

TEST_F(DesktopModelTest, LoadErrorsNameThePlaceAndTheProblem) {
  const LoadErrorCase cases[] = {
      {"[1, 2", "src: not valid JSON: "},
      {"[]", "src: desktop: expected an object"},
      {R"({"screens": []})", "src: screens: expected a non-empty array"},
      {R"({"screens": [{"frame": [0, 0, 0, 10]}]})", "src: screens[0].frame: a screen must have a size"},
      {R"({"screens": [{"frame": [0, 0, 10]}]})", "src: screens[0].frame: expected [x, y, width, height]"},
      {R"({"screens": [{"frame": [0, 0, 10, 10]}], "mainScreen": 3})", "src: mainScreen: no such screen"},
      {R"({"screens": [{"frame": [0, 0, 10, 10]}], "applications": [{"pid": "1", "name": "a"}]})",
       "src: applications[0].pid: expected an integer"},
      {R"({"screens": [{"frame": [0, 0, 10, 10]}], "applications": [{"pid": 1}]})",
       "src: applications[0].name: missing"},
      {R"({"screens": [{"frame": [0, 0, 10, 10]}],
           "applications": [{"pid": 1, "name": "a", "activationPolicy": "x"}]})",
       "src: applications[0].activationPolicy: expected \"regular\", \"accessory\" or \"prohibited\""},
      {R"({"screens": [{"frame": [0, 0, 10, 10]}], "applications": [{"pid": 1, "name": "a"}],
           "windows": [{"number": 1, "owner": 1, "alpha": 2, "bounds": [0, 0, 1, 1]}]})",
       "src: windows[0].alpha: must be between 0 and 1"},
      {R"({"screens": [{"frame": [0, 0, 10, 10]}], "order": [5]})", "src: order[0]: no application has process id 5"},
      {R"({"screens": [{"frame": [0, 0, 10, 10]}], "dock": [{"statusLabel": "1"}]})", "src: dock[0].title: missing"},
  };
  for (const auto& c : cases) {
    const auto r = loadDesktopJSON(c.json, "src", ".");
    EXPECT_FALSE(r) << c.json;
    // rfind at position 0 returns 0 only when the message starts with the expected text. This lets
    // a case such as the first one leave the parser's own detail unchecked.
    EXPECT_EQ(r.errorMessage().rfind(c.message, 0), 0u) << r.errorMessage();
  }
  const auto missing = loadDesktopFile("/nonexistent/desktop.json");
  // A file that cannot be found is reported with its path and no JSON location.
  EXPECT_EQ(missing.errorMessage(), "/nonexistent/desktop.json: no such file");
}

// Hostile values are refused with the path of the value, never narrowed or thrown past the loader.
TEST_F(DesktopModelTest, HostileValuesAreRefusedWithTheirPath) {
  const std::string screen = R"("screens": [{"frame": [0, 0, 100, 100]}])";
  const std::string app = R"("applications": [{"pid": 1, "name": "a"}])";
  // One byte over the limit on text values, which the name case below must refuse.
  const std::string longName(kMaxDesktopTextBytes + 1, 'x');
  struct HostileCase {
    std::string json;
    std::string message;
  };
  // 4294968296 does not fit in 32 bits; narrowing it would wrap it to 1000, which is in range, so
  // the loader must refuse the value whole. For the depth case, the object is level 1 and the
  // brackets start at byte 12, so the 200th bracket reaches level 201 at byte 12 + 199 = 211.
  const HostileCase cases[] = {
      {"{\"screens\": [{\"frame\": [0, 0, 1e400, 10]}]}", "src: not valid JSON: number overflow parsing '1e400'"},
      {"{\"screens\": [{\"frame\": [0, 0, 10, -1e400]}]}", "src: not valid JSON: number overflow"},
      {"{\"mouse\": [1e999, 0]}", "src: not valid JSON: number overflow"},
      {"{\"screens\": " + std::string(200, '[') + std::string(200, ']') + "}",
       "src: not valid JSON: it nests deeper than 200 levels at byte 211"},
      {"{" + screen + R"(, "applications": [{"pid": 4294968296, "name": "a"}]})",
       "src: applications[0].pid: out of range (1 to 2147483647)"},
      {"{" + screen + R"(, "applications": [{"pid": 18446744073709551615, "name": "a"}]})",
       "src: applications[0].pid: out of range"},
      {"{" + screen + R"(, "applications": [{"pid": 0, "name": "a"}]})", "src: applications[0].pid: out of range"},
      {"{" + screen + "," + app + R"(, "windows": [{"number": 1, "owner": 4294968296, "bounds": [0,0,1,1]}]})",
       "src: windows[0].owner: out of range"},
      {"{" + screen + "," + app +
           R"(, "windows": [{"number": 1, "owner": 1, "layer": 4294967296, "bounds": [0,0,1,1]}]})",
       "src: windows[0].layer: out of range (-2147483648 to 2147483647)"},
      {"{" + screen + "," + app + R"(, "windows": [{"number": 4294967296, "owner": 1, "bounds": [0,0,1,1]}]})",
       "src: windows[0].number: out of range"},
      {"{" + screen + R"(, "order": [9223372036854775808]})", "src: order[0]: out of range"},
      {"{" + screen + R"(, "applications": [{"pid": 1, "name": ")" + longName + "\"}]}",
       "src: applications[0].name: longer than 1024 bytes"},
      {R"({"screens": [{"frame": [0, 0, 32768, 100]}]})", "src: screens[0].frame: a screen is at most 8192 points"},
      {R"({"screens": [{"frame": [1e300, 0, 100, 100]}]})", "src: screens[0].frame: a screen lies within"},
      {R"({"screens": [{"frame": [0, 0, 100, 100], "visibleFrame": [500, 500, 10, 10]}]})",
       "src: screens[0].visibleFrame: must overlap"},
  };
  for (const auto& c : cases) {
    const auto r = loadDesktopJSON(c.json, "src", ".");
    EXPECT_FALSE(r) << c.json;
    EXPECT_EQ(r.errorMessage().rfind(c.message, 0), 0u) << r.errorMessage();
  }
  std::string manyScreens = R"({"screens": [)";
  // The loop runs for i from 0 to kMaxScreens, which makes one screen more than allowed.
  for (size_t i = 0; i <= kMaxScreens; ++i) manyScreens += std::string(i ? "," : "") + R"({"frame": [0, 0, 10, 10]})";
  EXPECT_EQ(loadDesktopJSON(manyScreens + "]}", "src", ".").errorMessage(), "src: screens: at most 16 screens");
}

// Geometry far beyond every screen is pulled in when the desktop loads.
TEST_F(DesktopModelTest, FarAwayGeometryIsClampedAtLoad) {
  // The visible frame reaches past the screen, and the mouse and the window lie far outside any
  // screen.
  const auto r = loadDesktopJSON(R"({"screens": [{"frame": [0, 0, 100, 100], "visibleFrame": [-50, 10, 400, 80]}],
      "mouse": [1e300, -1e300], "applications": [{"pid": 1, "name": "a"}],
      "windows": [{"number": 1, "owner": 1, "bounds": [-1e300, 5, 2e300, 1e308]}]})",
                                 "src", ".");
  ASSERT_TRUE(r) << r.errorMessage();
  // The visible frame is cut to its screen: x from -50 to 350 becomes 0 to 100.
  EXPECT_EQ(r.value()->screenLayout().screens()[0].visibleFrame, Rect(0, 10, 100, 80));
  EXPECT_EQ(r.value()->screenLayout().mouseLocation().x, kMaxWindowCoordinate);
  EXPECT_EQ(r.value()->screenLayout().mouseLocation().y, -kMaxWindowCoordinate);
  const auto list = r.value()->windowServer().windowList(kCGWindowListOptionAll);
  ASSERT_EQ(list.size(), 1u);
  // x is pulled to -K and the width 2e300 to 2K. From y = 5, the height stops at K - 5, so the
  // window's far edge lies at K.
  EXPECT_EQ(list[0].bounds, Rect(-kMaxWindowCoordinate, 5, 2 * kMaxWindowCoordinate, kMaxWindowCoordinate - 5));
}

TEST_F(DesktopModelTest, DesktopFilesMustBeSmallRegularFiles) {
  kx_test::TempFolder folder("kx-desktop-files");
  ASSERT_TRUE(folder.created());
  const auto fifo = folder.path() / "fifo";
  // A FIFO, which the loader must refuse without opening and blocking on it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto big = folder.path() / "big.json";
  // The comma operator creates the empty file first, then grows it to one byte past the size
  // limit.
  std::filesystem::resize_file((std::ofstream(big), big), kMaxDesktopFileBytes + 1);
  struct Case {
    std::string path;
    std::string problem;
  };
  const Case cases[] = {{fifo.string(), "is a FIFO, not a regular file"},
                        {"/dev/zero", "is a device, not a regular file"},
                        {folder.path().string(), "is a folder, not a regular file"},
                        {big.string(), "is larger than the 8 MiB allowed (8388609 bytes)"}};
  // Each error message is the path, then what kind of file it is or how large it is.
  for (const auto& c : cases) EXPECT_EQ(loadDesktopFile(c.path).errorMessage(), c.path + ": " + c.problem);
}

// Many applications naming one large icon file (however spelt: relative, "./", through a link)
// share one decoded image; distinct files count against one pixel budget for the whole load, and
// the file that would pass it is refused before it is decoded.
TEST_F(DesktopModelTest, IconFilesAreDecodedOnceAndShareOnePixelBudget) {
  kx_test::TempFolder folder("kx-desktop-icons");
  ASSERT_TRUE(folder.created());
  const auto big = folder.path() / "big.png";
  ASSERT_TRUE(Image::blank(Image::kMaxPNGSide, Image::kMaxPNGSide).writePNG(big.string()).ok());
  // A relative link to big.png, giving a third spelling of the same file.
  std::filesystem::create_symlink("big.png", folder.path() / "link.png");
  std::string apps;
  const int kApps = 12;
  for (int i = 0; i < kApps; ++i) {
    const char* names[] = {"big.png", "./big.png", "link.png"};
    std::string icon = names[i % 3];
    if (i == kApps - 1) icon = big.string();  // absolute
    apps += std::string(i ? "," : "") + R"({"pid": )" + std::to_string(100 + i) + R"(, "name": "A)" +
            std::to_string(i) + R"(", "icon": ")" + icon + "\"}";
  }
  const std::string screens = R"({"screens": [{"frame": [0, 0, 800, 600]}], "applications": [)";
  // The folder is passed as the base for resolving relative icon paths.
  const auto shared = loadDesktopJSON(screens + apps + "]}", "desk.json", folder.path().string());
  ASSERT_TRUE(shared) << shared.errorMessage();
  const auto running = shared.value()->workspace().runningApplications();
  ASSERT_EQ(running.size(), static_cast<size_t>(kApps));
  for (const auto& app : running) {
    ASSERT_TRUE(app->icon().isValid());
    // Every icon has the same surface as the first app's, so the file was decoded once for all
    // twelve.
    EXPECT_EQ(app->icon().surface(), running[0]->icon().surface()) << app->localizedName();
  }

  // Five distinct files of the largest size: four fit the budget, the fifth is refused.
  apps.clear();
  for (int i = 0; i < 5; ++i) {
    const auto copy = folder.path() / ("copy" + std::to_string(i) + ".png");
    std::filesystem::copy_file(big, copy);
    apps += std::string(i ? "," : "") + R"({"pid": )" + std::to_string(100 + i) + R"(, "name": "C)" +
            std::to_string(i) + R"(", "icon": ")" + copy.filename().string() + "\"}";
  }
  // The budget holds exactly four images of the largest size, so the fifth finds 0 pixels left.
  static_assert(kMaxDesktopIconPixels == 4 * uint64_t{Image::kMaxPNGSide} * Image::kMaxPNGSide);
  const auto refused = loadDesktopJSON(screens + apps + "]}", "desk.json", folder.path().string());
  EXPECT_FALSE(refused);
  // The refusal names applications[4] and its file, and it comes from the size check before any
  // decoding of that file.
  EXPECT_EQ(refused.errorMessage(), "desk.json: applications[4].icon: " + (folder.path() / "copy4.png").string() +
                                        ": the icon files of one desktop hold at most 67108864 pixels together: an "
                                        "image of 4096x4096 pixels is more than the 0 pixels left for it");
}
