// Inspection helpers over raw accessibility elements of the simulated desktop.
#include <gtest/gtest.h>

#include "switcher/accessibility/ui_element_utilities.h"
#include "switcher/tests/switcher_fixture.h"

using namespace platform;
using U = UIElementUtilities;

namespace {
// Each test starts after the base set-up with the desktop that appsJSON(2) describes.
class UIElementUtilitiesTest : public SwitcherFixture {
 protected:
  void SetUp() override {
    SwitcherFixture::SetUp();
    load(appsJSON(2));
  }
  // This element names window number 1 of process 101; setting attributes through it moves and
  // minimizes window 1 on the window server.
  AXUIElement window0() const { return AXUIElement(desktop_, AXUIElement::Kind::Window, 101, 1); }
};

TEST_F(UIElementUtilitiesTest, ScreenPointsAndFrames) {
  // The expected values imply a 900-point-high screen: y = 100 becomes 900 - 100 - 1 = 799.
  EXPECT_EQ(U::carbonScreenPointFromCocoaScreenPoint({100, 100}), (Point{100, 799}));
  EXPECT_EQ(U::carbonScreenPointFromCocoaScreenPoint({-5, 100}), (Point{0, 0}));  // outside every screen
  // Flipping keeps x and size and moves the origin to 900 - 50 - 200 = 650.
  EXPECT_EQ(U::flippedScreenBounds(Rect(10, 50, 300, 200)), Rect(10, 650, 300, 200));
  // Window 1 has bounds (40, 60, 600, 400) in accessibility coordinates.
  EXPECT_EQ(U::frameOfUIElement(window0()), Rect(40, 900 - 460, 600, 400));
  // An application element has no frame, so the result is the zero rectangle.
  EXPECT_EQ(U::frameOfUIElement(AXUIElementCreateApplication(101)), Rect(0, 0, 0, 0));
}

TEST_F(UIElementUtilitiesTest, DescriptionsOfAWindowAndItsApplication) {
  const std::string text = U::stringDescriptionOfUIElement(window0());
  // rfind with start 0 is a prefix test: the text must begin with the element path and the
  // Attributes heading.
  EXPECT_EQ(text.rfind("<AXApplication: \u201CApp0\u201D>\n <AXWindow: \u201CW0\u201D>\n\nAttributes:\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("   AXPosition (W):  \u201Cx=40 y=60\u201D\n"), std::string::npos) << text;
  EXPECT_NE(text.find("   AXTitle:  \u201CW0\u201D\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nActions:\n   AXRaise - raise\n"), std::string::npos) << text;
  // The application has no actions: no such heading.
  const std::string app = U::stringDescriptionOfUIElement(AXUIElementCreateApplication(101));
  EXPECT_EQ(app.find("Actions:"), std::string::npos) << app;
  EXPECT_NE(app.find("   AXWindows:  \u201C<array of size 1>\u201D\n"), std::string::npos) << app;
  EXPECT_NE(app.find("   AXChildren:  \u201C<array of size 1>\u201D\n"), std::string::npos) << app;
  EXPECT_EQ(U::descriptionOfAXDescriptionOfUIElement(window0()), "No Description");
  EXPECT_TRUE(U::isApplicationUIElement(AXUIElementCreateApplication(101)));
  EXPECT_FALSE(U::isApplicationUIElement(window0()));
  EXPECT_EQ(U::processIdentifierOfUIElement(window0()), 101);
  // The system-wide element belongs to no process and answers 0.
  EXPECT_EQ(U::processIdentifierOfUIElement(AXUIElementCreateSystemWide()), 0);
  const auto dict = U::attributeDictionaryOfUIElement(window0());
  ASSERT_TRUE(dict.count("AXSize"));
  EXPECT_EQ(dict.at("AXSize"), std::string("w=600 h=400"));
}

TEST_F(UIElementUtilitiesTest, ValueTexts) {
  // The flag chooses between the bracketed typed form and the bare "w=... h=..." text.
  EXPECT_EQ(U::stringDescriptionOfAXValue(AXValue::ofPoint({1.5, 2}), true), "<AXPointValue x=1.5 y=2>");
  EXPECT_EQ(U::stringDescriptionOfAXValue(AXValue::ofSize({3, 4}), false), "w=3 h=4");
  // A string is not a point or a size, so it gets the fallback text.
  EXPECT_EQ(U::stringDescriptionOfAXValue(AXValue::ofString("x"), true), "AXValue???");
  EXPECT_EQ(U::descriptionOfValue(std::nullopt, false), "(null)");
  EXPECT_EQ(U::descriptionOfValue(AXValue::ofArray({AXValue::ofNumber(1), AXValue::ofNumber(2)}), false),
            "<array of size 2>");
  AXUIElement untitled(desktop_, AXUIElement::Kind::SystemWide, 0, 0);
  // An element with no title is described by its role alone.
  EXPECT_EQ(U::descriptionOfValue(AXValue::ofElement(untitled), false), "<AXSystemWide>");
}

TEST_F(UIElementUtilitiesTest, SettingFromText) {
  const auto w = window0();
  EXPECT_TRUE(U::canSetAttribute("AXPosition", w));
  EXPECT_FALSE(U::canSetAttribute("AXTitle", w));
  U::setStringValue("x=10 y=20", "AXPosition", w);
  U::setStringValue("w=300 h=200", "AXSize", w);
  // Text that does not parse, or an attribute the window lacks, leaves the bounds as they were, so
  // only the two valid settings reach the final check.
  U::setStringValue("nonsense", "AXPosition", w);  // does not parse: nothing set
  U::setStringValue("x=1 y=1", "AXNoSuchAttribute", w);
  EXPECT_EQ(desktop_->windowServer().window(1)->bounds, Rect(10, 20, 300, 200));
  U::setStringValue("1", "AXMinimized", w);
  EXPECT_TRUE(desktop_->windowServer().window(1)->minimized);
  EXPECT_FALSE(U::valueOfAttribute("AXNoSuchAttribute", w));
  // Raising window 2 puts it first in the window server's list.
  U::performAction("AXRaise", AXUIElement(desktop_, AXUIElement::Kind::Window, 102, 2));
  EXPECT_EQ(desktop_->windowServer().windowList(kCGWindowListOptionAll).front().number, 2u);
}
}  // namespace
