/*
 * Implements the recorder control, a view that shows a shortcut, records a new one from the
 * keyboard and can mirror a settings key. Recording is class-wide: one view at a time is tracked
 * in file-level state, together with a local event monitor, a keyboard hold on the window and a
 * resign-key observer. setMonitorActive installs these and removePlatformMonitor removes them. Key
 * events pass from the monitor through handleMonitoredEvent to the recording view's handleEvent.
 * That method clears, cancels, beeps, alerts about a taken combination, or stores the shortcut
 * through setShortcutValue. setShortcutValue writes the value back to the bound key unless the
 * change came from that key's own observer.
 */
#include "switcher/shortcuts/hk_shortcut_view.h"

#include "platform/app/system_log.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/event_monitor.h"
#include "platform/desktop/key_text.h"
#include "platform/desktop/menu.h"
#include "platform/desktop/window.h"
#include "platform/exec/executor.h"
#include "platform/notify/notification_center.h"
#include "switcher/shortcuts/hk_localized.h"
#include "switcher/shortcuts/hk_shortcut_validator.h"
#include "platform/settings/user_defaults.h"

using namespace platform;

namespace {
// The view that last asked to record. Monitored events go only to this view, and it is cleared
// when that view is destroyed.
HKShortcutView* gLastRecording = nullptr;
// True while recording events are meant to be heard; the deferred resign handler checks it, so a
// late notification does nothing after recording ends.
bool gMonitorOn = false;
// The platform's side of the class-wide monitor and of the resign observer while they are on.
platform::EventMonitorToken gMonitorToken = 0;
platform::NotificationCenter::Token gResignToken;
// The window that holds the whole keyboard for the recording, if one does.
platform::Window* gKeyboardHeldBy = nullptr;

// Undoes everything setMonitorActive installs and runs before every install, so it must cope with
// nothing being installed. Each handle is reset, so a second call does nothing.
void removePlatformMonitor() {
  if (gMonitorToken) platform::removeMonitor(gMonitorToken);
  gMonitorToken = 0;
  if (gResignToken) platform::NotificationCenter::defaultCenter().removeObserver(gResignToken);
  gResignToken = {};
  // The keyboard is released only if this recording took it, and only through a desktop that still
  // exists.
  if (gKeyboardHeldBy)
    if (auto d = platform::Desktop::current()) d->ownWindows().holdKeyboard(gKeyboardHeldBy, false);
  gKeyboardHeldBy = nullptr;
}

HKShortcutView::AlertRunner& alertRunner() {
  // Until a runner is set, alerts are only written to the system log, not shown.
  static HKShortcutView::AlertRunner runner = [](const HKShortcutView::Alert& a) {
    // The texts can name other applications' menu items: the log escapes them.
    platform::systemLog(platform::SystemLogPriority::Warning, "shortcuts",
                        "alert: " + a.messageText + ": " + a.informativeText);
  };
  return runner;
}

constexpr double kFontSize = 11;
}  // namespace

HKShortcutView::AlertRunner HKShortcutView::setAlertRunner(AlertRunner runner) {
  // Moves the current runner out, installs the new one and hands back the old one, so a caller can
  // restore it later.
  AlertRunner previous = std::move(alertRunner());
  alertRunner() = std::move(runner);
  return previous;
}

void HKShortcutView::alertTakenShortcut(const HKShortcut& shortcut, const std::string& explanation) {
  // The title names the combination by its shown glyphs; the explanation becomes the informative
  // text and the only button reads OK.
  alertRunner()(Alert{HKFormat(HKShortcutLocalizedString("The key combination %@ cannot be used"),
                               platform::shownKeyText(shortcut.description())),
                      explanation, HKShortcutLocalizedString("OK")});
}

// Every view uses the shared validator, so the Option setting applies to all recorders.
HKShortcutView::HKShortcutView(const Rect& frame) : View(frame), validator_(&HKShortcutValidator::sharedValidator()) {
  updateTrackingAreas();
}

HKShortcutView::~HKShortcutView() {
  // Destroying the recording view ends the class-wide recording, so neither the monitor nor a
  // deferred resign block finds a view to call.
  if (gLastRecording == this) {
    gLastRecording = nullptr;
    gMonitorOn = false;
    removePlatformMonitor();
  }
  // Also stops observing the bound settings key, whose callback captures this view.
  unbind();
}

// ----- State

void HKShortcutView::setEnabled(bool enabled) {
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  // The hint tracking area exists only while enabled, so it is rebuilt here; a change in either
  // direction also ends any recording.
  updateTrackingAreas();
  setRecording(false);
  setNeedsDisplay(true);
}

void HKShortcutView::setTitleColor(std::optional<Color> color) {
  if (titleColor_ == color) return;
  titleColor_ = color;
  setNeedsDisplay(true);
}

void HKShortcutView::setStyle(int style) {
  if (style_ == style) return;
  style_ = style;
  // Style 3 asks for a layer; switching to another style later leaves that setting as it is.
  if (style_ == 3) setWantsLayer(true);
  setNeedsDisplay(true);
}

void HKShortcutView::setRecording(bool recording) {
  if (recording) {
    // Starting stops any other view's recording and then claims the class-wide slot. A disabled
    // view still claims the slot but does not start.
    if (gLastRecording && gLastRecording != this) gLastRecording->setRecording(false);
    gLastRecording = this;
    if (!enabled_) return;
  }
  // A call with the current state does nothing, so there is no second announcement and the monitor
  // is not reinstalled.
  if (recording == recording_) return;
  recording_ = recording;
  placeholder_.clear();
  resetToolTips();
  setMonitorActive(recording);
  setNeedsDisplay(true);
  // When recording stops, an accessibility announcement says whether a shortcut is now set or
  // cleared, even when a cancel kept the old one.
  if (!recording) announcements_.push_back(HKShortcutLocalizedString(shortcut_ ? "Shortcut set" : "Shortcut cleared"));
}

void HKShortcutView::setHinting(bool hinting) {
  if (hinting_ == hinting) return;
  hinting_ = hinting;
  setNeedsDisplay(true);
}

void HKShortcutView::setShortcutValue(std::shared_ptr<HKShortcut> shortcut) {
  shortcut_ = std::move(shortcut);
  resetToolTips();
  setNeedsDisplay(true);
  // A value applied from the settings observer is not written back into the key that just
  // delivered it.
  if (!applyingStoredValue_) propagateToBinding();
  // The change callback runs for every value, whether it came from settings or from typing.
  if (change_) change_(*this);
}

void HKShortcutView::setShortcutPlaceholder(std::string placeholder) {
  placeholder_ = std::move(placeholder);
  setNeedsDisplay(true);
}

void HKShortcutView::setMonitorActive(bool on) {
  // The flag is set and the old monitor torn down first, so switching on twice replaces the
  // monitor instead of adding a second.
  gMonitorOn = on;
  removePlatformMonitor();
  if (!on) return;
  // Key-down and flags-changed events of this process's windows reach the recording view first,
  // before the program's own hot keys: a combination being recorded never runs one.
  gMonitorToken = platform::addLocalMonitorForEvents(
      platform::eventMaskBit(kCGEventKeyDown) | platform::eventMaskBit(kCGEventFlagsChanged),
      [](const CGEvent& event) { return handleMonitoredEvent(event); });
  // Every combination is heard, also one another program or the window manager keeps for itself
  // (it would run there, never reaching the recorder): the validator then says it is taken.
  if (platform::Window* w = window())
    if (auto d = platform::Desktop::current()) {
      d->ownWindows().holdKeyboard(w, true);
      // The keyboard counts as held only if the window really became the holder; only then is it
      // released later.
      if (d->ownWindows().keyboardHolder() == w) gKeyboardHeldBy = w;
    }
  // The window ceasing to be key ends the recording, on the main queue (not inside whatever
  // took the focus away).
  if (platform::Window* w = window())
    gResignToken = platform::NotificationCenter::defaultCenter().addObserver(
        platform::kWindowDidResignKeyNotification, w, [](const platform::Notification&) {
          platform::Executor::shared().mainQueue()->async([] {
            // The flag and the view are checked when the block runs, because recording may have
            // ended or the view may be gone by then.
            if (gLastRecording && gMonitorOn) gLastRecording->windowDidResignKey();
          });
        });
}
bool HKShortcutView::isMonitorActive() { return gMonitorOn; }
HKShortcutView* HKShortcutView::lastRecordingView() { return gLastRecording; }

// ----- Geometry

double HKShortcutView::hintWidth() const {
  // Width of the hint strip at the right end, by style.
  switch (style_) {
    case 1: return 25;
    case 2: return 26;
    // With kFontSize at 11 this is 11 - 11 - 8 + 23 = 15 points.
    case 3: return kFontSize - 11 - 8 + 23;
    default: return 23;
  }
}

void HKShortcutView::getShortcutRect(Rect* shortcutRect, Rect* hintRect) const {
  const Rect b = bounds();
  // The hint strip never exceeds the bounds. A 20-point-wide view in the default style gets a
  // 20-point hint and a zero-width shortcut area.
  const double w = std::min(hintWidth(), b.width());
  if (hintRect) *hintRect = Rect(b.maxX() - w, b.minY(), w, b.height());
  if (shortcutRect) *shortcutRect = Rect(b.minX(), b.minY(), b.width() - w, b.height());
}

bool HKShortcutView::locationInShortcutRect(Point p) const {
  Rect r;
  getShortcutRect(&r, nullptr);
  return r.contains(p);
}

bool HKShortcutView::locationInHintRect(Point p) const {
  Rect r;
  getShortcutRect(nullptr, &r);
  return r.contains(p);
}

Size HKShortcutView::intrinsicContentSize() const { return Size{120, 22}; }

void HKShortcutView::updateTrackingAreas() {
  removeAllTrackingAreas();
  // A disabled view has no tracking area, so it shows no hinting.
  if (!enabled_) return;
  Rect hint;
  getShortcutRect(nullptr, &hint);
  addTrackingArea({hint, 0x181});
}

void HKShortcutView::resetToolTips() {
  toolTips_.clear();
  // Tooltips appear only on an enabled, idle view that has a shortcut, one for each area.
  if (!shortcut_ || recording_ || !enabled_) return;
  Rect shortcutRect, hintRect;
  getShortcutRect(&shortcutRect, &hintRect);
  toolTips_.push_back({shortcutRect, HKShortcutLocalizedString("Click to record new shortcut")});
  toolTips_.push_back({hintRect, HKShortcutLocalizedString("Delete shortcut")});
}

// ----- Binding

void HKShortcutView::setAssociatedUserDefaultsKey(const std::string& key,
                                                  std::shared_ptr<HKValueTransformer> transformer) {
  // Any earlier binding is removed first; an empty key leaves the view unbound.
  unbind();
  if (key.empty()) return;
  boundKey_ = key;
  // A null transformer, including one from an unknown name, falls back to the keyed-archive
  // transformer.
  boundTransformer_ = transformer ? std::move(transformer)
                                  : HKValueTransformer::valueTransformerForName(kKeyedUnarchiveFromDataTransformerName);
  boundStore_ = &userDefaults();
  boundToken_ = boundStore_->addObserver(
      key,
      [this](const std::string&, const Value& stored) {
        // The flag brackets the update so that setShortcutValue does not write the value back into
        // the key.
        applyingStoredValue_ = true;
        setShortcutValue(boundTransformer_->transformedValue(stored));
        applyingStoredValue_ = false;
      },
      true);
}

void HKShortcutView::setAssociatedUserDefaultsKey(const std::string& key, const std::string& transformerName) {
  setAssociatedUserDefaultsKey(key, HKValueTransformer::valueTransformerForName(transformerName));
}

void HKShortcutView::unbind() {
  if (boundStore_) boundStore_->removeObserver(boundToken_);
  boundStore_ = nullptr;
  boundKey_.clear();
  boundTransformer_.reset();
}

void HKShortcutView::propagateToBinding() {
  if (!boundStore_ || boundKey_.empty()) return;
  // Both transformers here allow reverse transformation through the base default. This guard
  // catches other transformers: it logs and leaves the setting unchanged.
  if (!boundTransformer_->allowsReverseTransformation()) {
    platform::systemLog(platform::SystemLogPriority::Warning, "shortcuts",
                        "binding \"shortcutValue\" has value transformer, but it doesn't allow reverse "
                        "transformations in -[HKShortcutView propagateValue:forBinding:]");
    return;
  }
  const Value stored = boundTransformer_->reverseTransformedValue(shortcut_);
  // Null is how the archive transformer writes no shortcut, so the key is removed instead of being
  // set to Null.
  if (stored.isNull())
    boundStore_->removeObjectForKey(boundKey_);
  else
    boundStore_->setObject(stored, boundKey_);
}

// ----- Accessibility

std::string HKShortcutView::accessibilityLabel() const {
  return (shortcut_ ? shortcut_->description() : std::string("Empty")) + " " +
         HKShortcutLocalizedString("keyboard shortcut");
}

std::string HKShortcutView::accessibilityHelp() const {
  return HKShortcutLocalizedString(
      "To record a new shortcut, click this button, and then type the new shortcut, or press delete to clear an "
      "existing shortcut.");
}

bool HKShortcutView::accessibilityPerformPress() {
  // A press while already recording is refused, so the caller knows nothing happened.
  if (recording_) return false;
  setRecording(true);
  return true;
}

// ----- Mouse and window

void HKShortcutView::mouseDown(const MouseEvent& event) { mouseDownAt(event.locationInWindow); }

void HKShortcutView::mouseEntered(const MouseEvent& event) { mouseMoved(event); }

void HKShortcutView::mouseMoved(const MouseEvent& event) {
  // The hint strip's tracking area: there only while the view is enabled.
  bool over = false;
  for (const auto& area : trackingAreas()) over = over || area.rect.contains(event.locationInWindow);
  setHinting(over);
}

void HKShortcutView::mouseExited(const MouseEvent&) { setHinting(false); }

std::string HKShortcutView::toolTipAt(Point p) const {
  for (const auto& t : toolTips_)
    if (t.rect.contains(p)) return t.text;
  return {};
}

void HKShortcutView::mouseDownAt(Point p) {
  if (!enabled_) return;
  if (recording_) {
    // While recording, only a click in the hint strip acts, and it cancels; other clicks are
    // ignored.
    if (locationInHintRect(p)) setRecording(false);
    return;
  }
  // An empty view starts recording on any click, the hint strip included.
  if (!shortcut_) {
    setRecording(true);
    return;
  }
  // The hint area clears the shortcut only where the delete button is shown; without it the
  // whole view starts a recording.
  if (locationInShortcutRect(p) || !showsDeleteButton_)
    setRecording(true);
  else
    setShortcutValue(nullptr);
}

void HKShortcutView::windowDidResignKey() {
  if (recording_) setRecording(false);
}

// ----- Key events while recording

bool HKShortcutView::handleMonitoredEvent(const CGEvent& event) {
  // Events pass on untouched unless a view is recording with the monitor on; returning false lets
  // an event reach its usual target.
  if (!gMonitorOn || !gLastRecording || !gLastRecording->recording_) return false;
  if (event.type() != kCGEventKeyDown && event.type() != kCGEventFlagsChanged) return false;
  return gLastRecording->handleEvent(event);
}

bool HKShortcutView::handleEvent(const CGEvent& event) {
  const auto s = HKShortcut::shortcutWithEvent(event);
  const int64_t key = s->keyCode();
  const uint64_t flags = s->modifierFlags();
  const bool keyDown = event.type() == kCGEventKeyDown;
  if (keyDown && key == vk::Tab) return false;  // focus moves on
  // Delete, or key code 117, with no modifiers clears the shortcut and ends recording; with any
  // modifier these keys are handled like other keys.
  if (keyDown && flags == 0 && (key == vk::Delete || key == 117)) {
    setShortcutValue(nullptr);
    setRecording(false);
    return true;
  }
  if (keyDown && flags == 0 && key == vk::Escape) {
    setRecording(false);
    return true;
  }
  // Command+W and Command+Q end recording but are passed on; with Shift added they are checked
  // like any other combination.
  if (keyDown && flags == kCGEventFlagMaskCommand && (key == vk::W || key == vk::Q)) {
    setRecording(false);
    return false;  // closes the window or quits
  }
  // A flags-changed event carries only modifiers, never a key to record.
  if (keyDown && !s->keyCodeString().empty()) {
    std::string explanation;
    // An invalid combination, such as A alone or Shift+A, beeps and recording continues.
    if (!validator_->isShortcutValid(*s)) {
      NSBeep();
    } else if (validator_->isShortcutAlreadyTakenByProgram(*s, boundKey_, &explanation) ||
               validator_->isShortcutAlreadyTakenBySystem(*s, &explanation)) {
      // The monitor is off while the alert runs, so keys typed in the alert are not recorded, and
      // it is turned back on afterwards to keep recording.
      setMonitorActive(false);
      alertTakenShortcut(*s, explanation);
      setShortcutPlaceholder(std::string());
      setMonitorActive(true);
    } else {
      // A valid, free combination is stored, and written to the bound key, before recording ends,
      // so the stop announcement says it was set.
      setShortcutValue(s);
      setRecording(false);
    }
    return true;
  }
  // Anything else, such as a modifier change or a key without text, shows the held modifiers as a
  // preview and swallows the event.
  setShortcutPlaceholder(s->modifierFlagsString());
  return true;
}

// ----- Drawing

HKShortcutView::Content HKShortcutView::contentForDrawing() const {
  Content c;
  // There are three states: idle with a shortcut, which also shows the delete glyph when enabled;
  // recording, with the escape glyph and a highlighted cell; and idle without a shortcut.
  if (shortcut_ && !recording_) {
    if (showsDeleteButton_) c.glyph = "\u2715";
    c.title = platform::shownKeyText(shortcut_->description());
  } else if (recording_) {
    c.glyph = "\u238B";
    c.cellOn = true;
    // Hovering over the hint strip while recording makes the title say what a click there does:
    // cancel, or keep the old shortcut.
    if (hinting_)
      c.title = HKShortcutLocalizedString(shortcut_ ? "Use Old Shortcut" : "Cancel");
    else if (!placeholder_.empty())
      c.title = platform::shownKeyText(placeholder_);
    else
      c.title = HKShortcutLocalizedString(shortcut_ ? "Type New Shortcut" : "Type Shortcut");
  } else {
    c.title = HKShortcutLocalizedString("Record Shortcut");
  }
  return c;
}

void HKShortcutView::drawRect(Canvas& canvas, const Rect&) {
  const Content c = contentForDrawing();
  const Rect b = bounds();
  const double shift = (style_ == 1 || style_ == 2) ? -1 : 0;  // one point lower in those styles
  const Rect cell(b.minX() + 0.5, b.minY() + 0.5 + shift, b.width() - 1, b.height() - 1);
  // Style 0 is a capsule whose radius is half the height, style 3 has square corners, and the
  // other styles use 4 points.
  const double radius = style_ == 0 ? cell.height() / 2 : style_ == 3 ? 0 : 4;
  const Color face = !enabled_ ? Color{0.92, 0.92, 0.92, 1} : c.cellOn ? Color{0.23, 0.51, 0.96, 1} : Color::white();
  const Color ink = !enabled_  ? Color{0.6, 0.6, 0.6, 1}
                    : c.cellOn ? Color::white()
                               : titleColor_.value_or(Color{0.1, 0.1, 0.1, 1});
  // Style 3 draws no cell, only the glyph and the title.
  if (style_ != 3) {
    canvas.fillRoundedRect(cell, radius, radius, face);
    canvas.strokeRoundedRect(cell, radius, radius, Color{0.68, 0.68, 0.68, 1}, 1);
  }
  const Font font = Font::systemFont(kFontSize);
  auto centredIn = [&](const Rect& r, const std::string& text, TextAlignment alignment) {
    const Size size = canvas.measureText(text, font);
    // Centres the text's height on the rectangle's middle, plus the style's shift. With no shift,
    // a text 13 points tall in a 22-point rectangle starting at y 0 gets a top of 11 + 6.5 = 17.5
    // and is drawn from y 4.5.
    const double top = r.midY() + size.height / 2 + shift;
    canvas.drawText(text, Rect(r.minX(), top - size.height, r.width(), size.height), font, ink, alignment, true);
  };
  // The glyph is right-aligned 6 points in from the view's right edge, over the hint strip.
  if (!c.glyph.empty()) centredIn(Rect(b.minX(), b.minY(), b.width() - 6, b.height()), c.glyph, TextAlignment::Right);
  Rect shortcutRect;
  getShortcutRect(&shortcutRect, nullptr);
  // With a shortcut or while recording the title sits in the shortcut area; else over all.
  const Rect titleRect = (shortcut_ || recording_) ? shortcutRect : b;
  centredIn(titleRect, c.title, TextAlignment::Center);
}
