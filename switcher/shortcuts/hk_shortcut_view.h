#pragma once
// The control in which the user records a global shortcut: clicked, it starts recording, takes
// the next key combination, checks it with the validator and stores it; a strip at its right
// edge (the hint area) clears the shortcut or cancels the recording. Bound to a settings key, it
// stores the recorded shortcut there in its keyed-archive form.
//
// While a view records, a class-wide key-event monitor sees key-down and flags-changed events
// first (handleMonitoredEvent), and its window holds the whole keyboard, so that a combination
// another program keeps for itself reaches it too (and is refused as taken); only one view records
// at a time. Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/view.h"
#include "switcher/shortcuts/hk_shortcut.h"
#include "switcher/shortcuts/hk_shortcut_binder.h"

class HKShortcutValidator;

class HKShortcutView : public platform::View {
 public:
  // A modal alert the view shows; the runner returns when the user dismissed it.
  struct Alert {
    std::string messageText, informativeText, button;
  };
  using AlertRunner = std::function<void(const Alert&)>;
  // Replaces how alerts are shown (the default logs them); returns the previous runner.
  static AlertRunner setAlertRunner(AlertRunner runner);
  // The alert of a combination that cannot be used, with the explanation, as a recording shows
  // it; for the other places where a shortcut is chosen.
  static void alertTakenShortcut(const HKShortcut& shortcut, const std::string& explanation);

  struct ToolTip {
    platform::Rect rect;
    std::string text;
  };
  // What a drawing shows: the glyph at the right edge (empty for none), the title and whether the
  // cell is drawn pressed (on).
  struct Content {
    std::string glyph, title;
    bool cellOn = false;
  };

  explicit HKShortcutView(const platform::Rect& frame);
  ~HKShortcutView() override;

  bool isEnabled() const { return enabled_; }
  void setEnabled(bool enabled);
  int style() const { return style_; }
  void setStyle(int style);
  bool isRecording() const { return recording_; }
  void setRecording(bool recording);
  bool isHinting() const { return hinting_; }
  void setHinting(bool hinting);
  bool showsDeleteButton() const { return showsDeleteButton_; }
  void setShowsDeleteButton(bool shows) {
    showsDeleteButton_ = shows;
    setNeedsDisplay(true);
  }
  // The colour of the shortcut's title while it is shown (not recording); none: the usual ink.
  // Red says the desktop refused the shortcut.
  std::optional<platform::Color> titleColor() const { return titleColor_; }
  void setTitleColor(std::optional<platform::Color> color);
  const std::shared_ptr<HKShortcut>& shortcutValue() const { return shortcut_; }
  void setShortcutValue(std::shared_ptr<HKShortcut> shortcut);
  const std::string& shortcutPlaceholder() const { return placeholder_; }
  void setShortcutPlaceholder(std::string placeholder);
  HKShortcutValidator* shortcutValidator() const { return validator_; }
  void setShortcutValidator(HKShortcutValidator* v) { validator_ = v; }
  void setShortcutValueChange(std::function<void(HKShortcutView&)> change) { change_ = std::move(change); }

  // The hint strip at the right edge (its width by style) and the rest.
  void getShortcutRect(platform::Rect* shortcutRect, platform::Rect* hintRect) const;
  bool locationInShortcutRect(platform::Point locationInView) const;
  bool locationInHintRect(platform::Point locationInView) const;
  double hintWidth() const;
  platform::Size intrinsicContentSize() const;

  // Binding: a recorded shortcut is stored under the key through the transformer (the keyed
  // archive by default); no shortcut removes the stored value.
  void setAssociatedUserDefaultsKey(const std::string& key, std::shared_ptr<HKValueTransformer> transformer = nullptr);
  void setAssociatedUserDefaultsKey(const std::string& key, const std::string& transformerName);
  const std::string& associatedUserDefaultsKey() const { return boundKey_; }

  const std::vector<ToolTip>& toolTips() const { return toolTips_; }
  std::string accessibilityLabel() const;
  std::string accessibilityHelp() const;
  // Starts recording; false when already recording.
  bool accessibilityPerformPress();
  // The last texts announced to assistive technologies.
  const std::vector<std::string>& announcements() const { return announcements_; }

  // Pointer events as the window routes them: their locations are in the view's own space.
  void mouseDown(const platform::MouseEvent& event) override;
  // The pointer over the hint strip (its tracking area) hints; anywhere else it does not.
  void mouseEntered(const platform::MouseEvent& event) override;
  void mouseMoved(const platform::MouseEvent& event) override;
  void mouseExited(const platform::MouseEvent& event) override;
  // A click at a point in the view's own space.
  void clickAt(platform::Point locationInView) { mouseDownAt(locationInView); }
  void mouseEntered() { setHinting(true); }
  void mouseExited() { setHinting(false); }
  // The view's window stopped being key.
  void windowDidResignKey();
  // The tool tip over a point of the view's own space; empty when none.
  std::string toolTipAt(platform::Point locationInView) const override;

  // The class-wide monitor: true when the event was consumed, false when it passes on. Does
  // nothing (false) while no view records.
  static bool handleMonitoredEvent(const platform::CGEvent& event);
  static bool isMonitorActive();
  // The view that recorded last.
  static HKShortcutView* lastRecordingView();

  Content contentForDrawing() const;
  void drawRect(platform::Canvas& canvas, const platform::Rect& dirty) override;

 private:
  void resetToolTips();
  void updateTrackingAreas();
  void setMonitorActive(bool on);
  bool handleEvent(const platform::CGEvent& event);
  void propagateToBinding();
  void unbind();
  void mouseDownAt(platform::Point locationInView);

  bool enabled_ = true;
  int style_ = 0;
  bool recording_ = false;
  bool hinting_ = false;
  bool showsDeleteButton_ = true;
  std::optional<platform::Color> titleColor_;
  std::shared_ptr<HKShortcut> shortcut_;
  std::string placeholder_;
  HKShortcutValidator* validator_;
  std::function<void(HKShortcutView&)> change_;
  std::string boundKey_;
  std::shared_ptr<HKValueTransformer> boundTransformer_;
  platform::Settings* boundStore_ = nullptr;
  platform::Settings::ObserverToken boundToken_ = 0;
  bool applyingStoredValue_ = false;
  std::vector<ToolTip> toolTips_;
  std::vector<std::string> announcements_;
};
