// The controls of the General, Appearance and Updates panes, each bound to its setting, and the
// panes' actions.
#include <iterator>
#include <memory>
#include <type_traits>

#include "platform/app/localization.h"
#include "platform/desktop/controls/button.h"
#include "platform/desktop/controls/color_well.h"
#include "platform/desktop/controls/number_field.h"
#include "platform/desktop/controls/popup_button.h"
#include "platform/desktop/web_page.h"
#include "platform/settings/user_defaults.h"
#include "shell/preferences/launch_at_login.h"
#include "shell/preferences/panes.h"
#include "shell/preferences/setting_controls.h"
#include "shell/common/shell_pages.h"
#include "switcher/color_data.h"
#include "switcher/setting_ranges.h"
#include "switcher/settings_keys.h"

using platform::localized;
using platform::Rect;

namespace {

// Row pitch, space above the first row, label column width and the x where controls start; every
// pane built here lays out with these.
constexpr double kRowHeight = 32, kTopMargin = 20, kLabelWidth = 150, kControlsLeft = 165;

// Lays a pane out in rows from its top: a label on the left, controls from the column after it.
class PaneRowsLayout {
 public:
  PaneRowsLayout(platform::View& root) : root_(root) {}
  // Starts the next row, with its label when one is given; the row's control height is `h`.
  void row(const std::string& label = {}) {
    // Row n sits at height − 20 − 32n: in the General pane, 182 high, rows fall at 130, 98, 66 and
    // 34.
    y_ = root_.bounds().height() - kTopMargin - (++rows_) * kRowHeight;
    // Each row starts its controls back at the column after the label, so indent must come after
    // row.
    x_ = kControlsLeft;
    if (!label.empty()) root_.addSubview(paneLabel(label, Rect(10, y_ + 4, kLabelWidth, 20)));
  }
  // Adds a control of this width (and height) at the row's next place.
  template <class T>
  std::shared_ptr<T> add(std::shared_ptr<T> control, const char* identifier, double width, double height = 26) {
    // Controls are centred in the 32-point row: one 22 high sits 5 above the row's base.
    control->setFrame(Rect(x_, y_ + (kRowHeight - height) / 2, width, height));
    control->setIdentifier(identifier);
    root_.addSubview(control);
    // Each control advances the cursor by its width plus 8, a label by its width plus 4: a border
    // row starts items at 165, 195, 251, 329, 383 and 487, ending at 557 inside the 600-wide
    // Appearance pane.
    x_ += width + 8;
    return control;
  }
  void label(const std::string& text, double width) {
    root_.addSubview(paneLabel(text, Rect(x_, y_ + 4, width, 20)));
    x_ += width + 4;
  }
  void indent(double x) { x_ = x; }

 private:
  platform::View& root_;
  int rows_ = 0;
  double y_ = 0, x_ = kControlsLeft;
};

// The root is sized to the frame but placed at the origin, whatever the frame's own origin.
std::shared_ptr<platform::View> paneRoot(const Rect& frame) {
  return std::make_shared<platform::View>(Rect(0, 0, frame.size.width, frame.size.height));
}

template <class T>
std::shared_ptr<T> make(std::string title = {}) {
  // Types constructible from a Rect and a string take the title; the others get only an empty Rect
  // and the title is dropped.
  if constexpr (std::is_constructible_v<T, Rect, std::string>)
    return std::make_shared<T>(Rect(), std::move(title));
  else
    return std::make_shared<T>(Rect());
}

std::shared_ptr<platform::Button> resetButton() { return make<platform::Button>(localized("Reset")); }

}  // namespace

// ----- General

std::shared_ptr<platform::View> GeneralPrefsViewController::view() {
  // Built once, lazily; later calls return the same view and its bindings.
  if (view_) return view_;
  frame_ = Rect(0, 0, 480, 182);
  view_ = paneRoot(frame_);
  // The bindings exist before any control so each control can be bound as it is added.
  bindings_ = std::make_unique<SettingBindings>();
  PaneRowsLayout rows(*view_);
  rows.row(localized("Show on") + ":");
  // Bound to ShowOnScreen; these are the same titles rows() indexes with the stored integer.
  auto screen = rows.add(std::make_shared<platform::PopUpButton>(Rect(), showOnScreenTitles()), "showOnScreen", 260);
  bindings_->bindPopUp(*screen, keys::ShowOnScreen);
  rows.row();
  auto login = rows.add(make<platform::CheckBox>(localized("Launch at login")), "launchAtLogin", 280, 22);
  LaunchAtLoginController* launch = launchAtLogin_.get();
  // Launch at login is no user default: the box writes or removes the autostart entry, then shows
  // what the entry reads as afterwards.
  login->setAction([launch, box = login.get()] {
    launch->setLaunchAtLogin(box->isOn());
    // What the login items hold now, which a failed write leaves as it was.
    box->setOn(launch->launchAtLogin());
  });
  // A reader, not a binding: each refresh re-reads the autostart folder, so an entry changed
  // outside the program shows when the pane appears again.
  bindings_->addReader([launch, box = login.get()] { box->setOn(launch->launchAtLogin()); });
  rows.row();
  auto hide = rows.add(make<platform::CheckBox>(localized("Hide menu bar icon")), "hideMenuBarIcon", 280, 22);
  bindings_->bindCheckBox(*hide, keys::HideMenuBarIcon);
  rows.row();
  auto deminimize =
      rows.add(make<platform::CheckBox>(localized("Bring back minimised windows")), keys::DeminimizeWindows, 300, 22);
  bindings_->bindCheckBox(*deminimize, keys::DeminimizeWindows);
  // Loads every bound control from its setting once, before the view is first shown.
  bindings_->refresh();
  return view_;
}

void GeneralPrefsViewController::viewWillAppear() {
  // Refreshed on each appearance so values changed while the pane was away show.
  if (bindings_) bindings_->refresh();
}

void GeneralPrefsViewController::syncDefaults() { userDefaults().synchronize(); }

// ----- Appearance

std::shared_ptr<platform::View> AppearancePrefsViewController::view() {
  if (view_) return view_;
  // Twelve rows: 440 − 20 − 12 × 32 leaves the last row's base 36 above the bottom.
  frame_ = Rect(0, 0, 600, 440);
  view_ = paneRoot(frame_);
  bindings_ = std::make_unique<SettingBindings>();
  PaneRowsLayout rows(*view_);
  const platform::Color white = platform::Color::white(), black{0, 0, 0, 1};
  // Each colour row binds a well to its key and a reset button to the member function it is given,
  // called on this controller.
  auto colourRow = [&](const std::string& label, const char* key, const char* wellId, const char* resetId,
                       void (AppearancePrefsViewController::*reset)(), platform::Color fallback) {
    rows.row(label + ":");
    auto well = rows.add(make<platform::ColorWell>(), wellId, 48, 26);
    bindings_->bindColor(*well, key, fallback);
    rows.add(resetButton(), resetId, 70)->setAction([this, reset] { (this->*reset)(); });
  };
  // The fallback given to each binding is the colour its reset writes: black for the window and
  // highlight, white for the caption and both borders.
  colourRow(localized("Window colour"), keys::WindowColor, "windowColor", "resetWindowColor",
            &AppearancePrefsViewController::resetWindowColor, black);
  colourRow(localized("Highlight colour"), keys::HighlightedColor, "highlightedColor", "resetHighlightedColor",
            &AppearancePrefsViewController::resetHighlightedColor, black);
  colourRow(localized("Caption colour"), keys::CaptionColor, "captionColor", "resetCaptionColor",
            &AppearancePrefsViewController::resetCaptionColor, white);

  // A border: shown or not, its colour and its width, each with its reset.
  auto borderRow = [&](const std::string& label, const char* drawKey, const char* drawId, const char* colourKey,
                       const char* wellId, const char* colourResetId,
                       void (AppearancePrefsViewController::*resetColour)(), const NumberSettingRange& width,
                       const char* widthId, const char* widthResetId,
                       void (AppearancePrefsViewController::*resetWidth)()) {
    rows.row(label + ":");
    auto draw = rows.add(make<platform::CheckBox>(), drawId, 22, 22);
    bindings_->bindCheckBox(*draw, drawKey);
    auto well = rows.add(make<platform::ColorWell>(), wellId, 48, 26);
    bindings_->bindColor(*well, colourKey, white);
    rows.add(resetButton(), colourResetId, 70)->setAction([this, resetColour] { (this->*resetColour)(); });
    rows.label(localized("Width") + ":", 50);
    auto field = rows.add(make<platform::NumberField>(), widthId, 96, 28);
    bindings_->bindNumber(*field, width, 0.5);
    rows.add(resetButton(), widthResetId, 70)->setAction([this, resetWidth] { (this->*resetWidth)(); });
  };
  borderRow(localized("Selection border"), keys::DrawBorder, "drawBorder", keys::BorderColor, "borderColor",
            "resetBorderColor", &AppearancePrefsViewController::resetBorderColor, setting_ranges::SelectionBorderWidth,
            "selectionBorderWidth", "resetSelectionBorder", &AppearancePrefsViewController::resetSelectionBorder);
  borderRow(localized("Window border"), keys::DrawWindowBorder, "drawWindowBorder", keys::WindowBorderColor,
            "windowBorderColor", "resetWindowBorderColor", &AppearancePrefsViewController::resetWindowBorderColor,
            setting_ranges::WindowBorderWidth, "windowBorderWidth", "resetWindowBorder",
            &AppearancePrefsViewController::resetWindowBorder);

  rows.row(localized("Icon spacing") + ":");
  auto spacing = rows.add(make<platform::NumberField>(), "iconSpacing", 96, 28);
  bindings_->bindNumber(*spacing, setting_ranges::IconSpacing, 1);
  rows.add(resetButton(), "resetIconSpacing", 70)->setAction([this] { resetIconSpacing(); });

  rows.row(localized("Transparency") + ":");
  auto transparency = rows.add(make<platform::NumberField>(), "windowTransparency", 96, 28);
  // Transparency alone has no reset button.
  bindings_->bindNumber(*transparency, setting_ranges::WindowTransparecy, 0.05);

  rows.row(localized("Icon size") + ":");
  std::vector<std::string> sizes;
  // Eight titles, 60 to 200 points in steps of 20.
  for (int points = 60; points <= 200; points += 20)
    sizes.push_back(std::to_string(points) + " " + localized("points"));
  auto iconSize = rows.add(std::make_shared<platform::PopUpButton>(Rect(), sizes), "iconSize", 140);
  bindings_->bindPopUp(*iconSize, keys::IconSize);
  // The badges' scale and type size: the setting's values 0, 1 and 2 in this order.
  rows.label(localized("Badges") + ":", 56);
  auto badges = rows.add(std::make_shared<platform::PopUpButton>(Rect(), badgeSizeTitles()), "badgesSize", 110);
  bindings_->bindPopUp(*badges, keys::BadgesSize);

  // The panel's switches, two to a row.
  struct Switch {
    const char* title;
    const char* key;
  };
  const Switch switches[] = {{"Dim the icons of hidden applications", keys::SemitransparentIcons},
                             {"Show badges", keys::AppBadges},
                             {"Show number keys", keys::ShowNumKeys},
                             {"Hide names", keys::HideCaptions},
                             {"Only clicks select", keys::DisableMouseHover}};
  // Even indices open a row, so five switches fill three rows, the last holding one; only the
  // first row gets the Panel label.
  for (size_t i = 0; i < std::size(switches); ++i) {
    if (i % 2 == 0) rows.row(i == 0 ? localized("Panel") + ":" : std::string());
    // Left boxes are 260 wide and right ones 140, so a right box starts at 433 and ends at 573.
    auto box = rows.add(make<platform::CheckBox>(localized(switches[i].title)), switches[i].key, i % 2 ? 140 : 260, 22);
    bindings_->bindCheckBox(*box, switches[i].key);
  }

  rows.row();
  auto live = rows.add(make<platform::CheckBox>(localized("Live preview")), "livePreview", 260, 22);
  // The extra callback is setLivePreviewDefaults, which on turning off also closes the panel and
  // posts ClosePreview.
  bindings_->bindCheckBox(*live, keys::LivePreview, [this, box = live.get()] { setLivePreviewDefaults(box->isOn()); });
  bindings_->refresh();
  return view_;
}

// Each reset writes the default, saves it at once and refreshes the bindings so the pane shows the
// new value without reopening.
void AppearancePrefsViewController::resetNumber(const char* key, float value) {
  userDefaults().setFloat(value, key);
  userDefaults().synchronize();
  if (bindings_) bindings_->refresh();
}

void AppearancePrefsViewController::resetColor(const char* key, const platform::Color& color) {
  setColorForKey(color, key);
  userDefaults().synchronize();
  if (bindings_) bindings_->refresh();
}

// Widths reset to 2.5 for the selection border, 3 for the window border and 20 for icon spacing.
void AppearancePrefsViewController::resetSelectionBorder() { resetNumber(keys::SelectionBorderWidth, 2.5f); }
void AppearancePrefsViewController::resetWindowBorder() { resetNumber(keys::WindowBorderWidth, 3.0f); }
void AppearancePrefsViewController::resetIconSpacing() { resetNumber(keys::IconSpacing, 20.0f); }
// Window border, caption and selection border colours reset to white, the highlight to opaque
// black.
void AppearancePrefsViewController::resetWindowBorderColor() {
  resetColor(keys::WindowBorderColor, platform::Color::white());
}
void AppearancePrefsViewController::resetCaptionColor() { resetColor(keys::CaptionColor, platform::Color::white()); }
void AppearancePrefsViewController::resetBorderColor() { resetColor(keys::BorderColor, platform::Color::white()); }
void AppearancePrefsViewController::resetHighlightedColor() {
  resetColor(keys::HighlightedColor, platform::Color{0, 0, 0, 1});
}
// Opaque black, not the grey of the colour migration.
void AppearancePrefsViewController::resetWindowColor() { resetColor(keys::WindowColor, platform::Color{0, 0, 0, 1}); }
void AppearancePrefsViewController::syncDefaults() { userDefaults().synchronize(); }

// ----- Updates

UpdatePrefsViewController::UpdatePrefsViewController(std::function<void()> checkNow) : checkNow_(std::move(checkNow)) {}
UpdatePrefsViewController::~UpdatePrefsViewController() = default;

std::shared_ptr<platform::View> UpdatePrefsViewController::view() {
  if (view_) return view_;
  frame_ = Rect(0, 0, 480, 200);
  view_ = paneRoot(frame_);
  bindings_ = std::make_unique<SettingBindings>();
  PaneRowsLayout rows(*view_);
  // Each title's setting key doubles as its checkbox identifier.
  const std::pair<const char*, const char*> boxes[] = {
      {"Check for updates automatically", keys::KSXEnableAutomaticChecks},
      {"Check in the background", keys::KSCheckForUpdatesInBackground},
      {"Take beta versions", keys::UKUpdaterChecksForBetaUpdates}};
  for (const auto& [title, key] : boxes) {
    rows.row();
    // Rows here have no label, so the controls are pulled in to 40 after row() has reset the
    // cursor.
    rows.indent(40);
    bindings_->bindCheckBox(*rows.add(make<platform::CheckBox>(localized(title)), key, 300, 22), key);
  }
  rows.row();
  rows.indent(40);
  // Both buttons share the last row: Check Now at 40, the beta button 128 further along.
  rows.add(make<platform::Button>(localized("Check Now")), "checkNow", 120, 30)->setAction([this] { checkUpates(); });
  rows.add(make<platform::Button>(localized("Join the Beta...")), "joinToBeta", 150, 30)->setAction([this] {
    joinToBeta();
  });
  bindings_->refresh();
  return view_;
}

void UpdatePrefsViewController::viewWillAppear() {
  // Refreshed on each appearance, as in the General pane.
  if (bindings_) bindings_->refresh();
}

// Opens the same sign-up page as the what's-new controller's getBeta.
void UpdatePrefsViewController::joinToBeta() { platform::openWebPage(shell_pages::kBetaSignUp); }

void UpdatePrefsViewController::syncDefaults() { userDefaults().synchronize(); }
