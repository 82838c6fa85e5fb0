/*
 * Runs the application switcher. One event tap on the input facet sends every event through
 * handleEvent. handleEvent tracks whether the activation modifier is held alone or with Shift,
 * moves the selection, applies single-key actions while the panel is up, and activates the
 * selection when the modifier is released. beginSwitch fills the application list, arms the switch
 * and makes the panel on the first move of a switch; hideAppWindow ends every switch by releasing
 * the keyboard, dropping the panel and list, and resetting the selection to 0. The file-level
 * globals hold the shared instance, the live switcher and a held modifier that overrides the
 * setting.
 */
#include "switcher/switcher.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>

#include "platform/app/system_log.h"
#include "platform/desktop/desktop.h"
#include "platform/exec/executor.h"
#include "switcher/running_application_additions.h"
#include "switcher/settings_keys.h"
#include "platform/settings/user_defaults.h"

using namespace platform;

namespace {
// Owns the shared switcher: sharedInstance creates it on its first call and resetSharedInstance
// destroys it.
std::unique_ptr<Switcher> gShared;
// Each constructor sets this, and a destructor clears it only if it still points at that switcher.
// Destroying an older switcher therefore leaves a newer one current.
Switcher* gCurrent = nullptr;
// The modifier of the trigger the desktop holds, when it is not the chosen one.
std::optional<CGEventFlags> gHeldActivationModifier;

// The event is not freed or replaced. It is retyped as a null event and the same pointer goes back
// to the tap, so no application acts on the key.
CGEvent* swallow(CGEvent* event) {
  event->setType(kCGEventNull);
  return event;
}
}  // namespace

Switcher::Facets Switcher::facetsOf(Desktop& desktop) {
  return Facets{&desktop.input(), &desktop.workspace(), &desktop.windowServer()};
}

// The facets matter only on the first call; later calls return the existing switcher and ignore
// what they are given.
Switcher* Switcher::sharedInstance(const Facets& facets) {
  if (!gShared) gShared = std::make_unique<Switcher>(facets, true);
  return gShared.get();
}

void Switcher::resetSharedInstance() { gShared.reset(); }

Switcher* Switcher::current() { return gCurrent; }

// A tap that cannot be created still leaves a constructed switcher, just without a tap
// (isWatching() is false).
Switcher::Switcher(const Facets& facets, bool watchRunLoop)
    : input_(facets.input), workspace_(facets.workspace), appLists_(facets.workspace, facets.windowServer) {
  commandKeyDown_ = false;
  switchedApp_ = false;
  selectedAppIndex_ = 0;
  gCurrent = this;
  setupEventLoop(watchRunLoop);
}

// Removes the source and tap first, then ends any switch still in progress, which also hands the
// keyboard back through setSwitchInProgress(false).
Switcher::~Switcher() {
  stopWatching();
  hideAppWindow();
  if (gCurrent == this) gCurrent = nullptr;
}

bool Switcher::setupEventLoop(bool watchRunLoop) {
  // A second call is a no-op that answers true even if watchRunLoop differs from the first call;
  // the source is added only when the tap is first made.
  if (tap_) return true;  // exactly one tap per switcher
  if (!input_) return false;
  // The lambda captures nothing, so it can serve as a plain C callback. The switcher travels as
  // the info pointer and is cast back on each event. The mask asks for every event type.
  tap_ = input_->createEventTap(
      CGEventTapLocation::HID, CGEventTapPlacement::HeadInsert, CGEventTapOptions::Default, kCGEventMaskForAllEvents,
      [](CGEventTapProxy, CGEventType type, CGEvent* event, void* info) -> CGEvent* {
        return static_cast<Switcher*>(info)->handleEvent(type, event);
      },
      this);
  // On failure tap_ stays null, so a later setupEventLoop call tries again.
  if (!tap_) {
    platform::systemLog(platform::SystemLogPriority::Error, "switcher",
                        "the key-event tap could not be created (accessibility not granted)");
    return false;
  }
  if (watchRunLoop) {
    // The source goes with the switcher (stopWatching), before the desktop.
    EventInput* input = input_;
    // The source captures only the EventInput pointer, not the switcher. Whenever the input's
    // descriptor is readable, it drains the pending events, and those reach handleEvent through
    // the tap.
    runLoopSource_ = Executor::shared().addFdSource(input->eventSourceFd(), POLLIN,
                                                    [input](short) { input->dispatchPendingEvents(); });
  }
  // The tap is enabled only after its source has been registered.
  tap_->setEnabled(true);
  return true;
}

// Only the list is dropped here; the panel and the switch flags are left to hideAppWindow.
void Switcher::stopWatching() {
  runLoopSource_.remove();
  if (tap_) {
    tap_->invalidate();
    tap_.reset();
  }
  appsList_.reset();
}

void Switcher::setHeldActivationModifier(std::optional<CGEventFlags> modifier) { gHeldActivationModifier = modifier; }

// Example: CommandKeyIndex is 2 (Option), but the desktop holds a trigger on Command. The override
// exists, so Command is the mask handleEvent compares against.
CGEventFlags Switcher::activationModifierMask() {
  return gHeldActivationModifier.value_or(chosenActivationModifierMask());
}

CGEventFlags Switcher::chosenActivationModifierMask() {
  // Index 0 is Command, 2 is Option, and 1 or any other stored value is Control.
  switch (userDefaults().integerForKey(keys::CommandKeyIndex)) {
    case 0: return kCGEventFlagMaskCommand;
    case 2: return kCGEventFlagMaskAlternate;
    default: return kCGEventFlagMaskControl;
  }
}

// The number row maps to positions 0 to 8 in key order, and Zero maps to 9 (the tenth entry). Any
// other key code maps to 1.
int32_t Switcher::indexOfCode(int64_t keyCode) {
  switch (keyCode) {
    case vk::One: return 0;
    case vk::Two: return 1;
    case vk::Three: return 2;
    case vk::Four: return 3;
    case vk::Five: return 4;
    case vk::Six: return 5;
    case vk::Seven: return 6;
    case vk::Eight: return 7;
    case vk::Nine: return 8;
    case vk::Zero: return 9;
    default: return 1;
  }
}

CGEvent* Switcher::handleEvent(CGEventType type, CGEvent* event) {
  const CGEventFlags mask = activationModifierMask();
  const bool panelUp = appWindow_ != nullptr;
  const bool shiftEnabled = userDefaults().boolForKey(keys::ShiftEnabled);

  // The desktop switched the tap off. Switching it back on and passing the notification through
  // changes no switch state.
  if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
    if (tap_) tap_->setEnabled(true);
    return event;
  }

  if (event->type() == kCGEventFlagsChanged) {
    // Keeps bits 16 to 31, which drops the low device bits and everything above 32. Example:
    // Command (0x100000) plus a low device bit 0x8 gives exactly 0x100000, which equals the
    // Command mask.
    const CGEventFlags f = (event->flags() & 0xFFFFFFFFu) & ~CGEventFlags(0xFFFF);
    // The modifier counts as held only alone or with Caps Lock. With Shift as well,
    // commandKeyDown_ turns false and shiftKeyDown_ turns true instead.
    commandKeyDown_ = f == mask || f == (mask | kCGEventFlagMaskAlphaShift);
    if (f == (mask | kCGEventFlagMaskShift) || f == (mask | kCGEventFlagMaskShift | kCGEventFlagMaskAlphaShift)) {
      shiftKeyDown_ = true;
      // Each flags change that adds Shift while the panel is up steps back once, but only if the
      // ShiftEnabled setting is on.
      if (panelUp && shiftEnabled) {
        prevApp();
        swallow(event);
      }
    } else {
      shiftKeyDown_ = false;
    }
  }

  // Both values are read after the flags update above. The key code is read for every event type,
  // and only the key-down checks below make use of it.
  const bool down = commandKeyDown_;
  const int64_t key = event->integerValueField(kCGKeyboardEventKeycode);

  // Tab with the modifier starts a switch or advances it. Right Arrow advances only a switch whose
  // panel is already up.
  if ((event->type() == kCGEventKeyDown && down && key == vk::Tab) ||
      (panelUp && down && key == vk::RightArrow && event->type() == kCGEventKeyDown)) {
    nextApp();
    swallow(event);
  }
  // Neither this nor the Tab check requires the panel, so modifier plus Shift plus Tab can start a
  // switch at the last entry.
  if (key == vk::Tab && shiftKeyDown_ && event->type() == kCGEventKeyDown) {
    prevApp();
    swallow(event);
  }
  // These keys act only while the panel is up and the modifier is held alone. With Shift also
  // held, down is false and they pass through.
  if (panelUp && down && event->type() == kCGEventKeyDown) {
    switch (key) {
      case vk::Grave:
        if (userDefaults().boolForKey(keys::UseTildeToWindowSwitch)) {
          switchWindow(*event);
        } else {
          prevApp();
          swallow(event);
        }
        break;
      case vk::Escape:
        hideAppWindow();
        swallow(event);
        break;
      case vk::LeftArrow:
        prevApp();
        swallow(event);
        break;
      case vk::A:
      case vk::O:
        hideAllWhitoutSelected();
        swallow(event);
        break;
      case vk::H:
        deletePressed_ = true;
        hideSelectedApp(selectedApp());
        swallow(event);
        break;
      case vk::Q:
        deletePressed_ = true;
        quitApp();
        swallow(event);
        break;
      // With UseWToWindowSwitch off, W is neither handled nor swallowed and reaches the front
      // application.
      case vk::W:
        if (userDefaults().boolForKey(keys::UseWToWindowSwitch)) switchWindow(*event);
        break;
      case vk::E: switchWindow(*event); break;
      case vk::One:
      case vk::Two:
      case vk::Three:
      case vk::Four:
      case vk::Five:
      case vk::Six:
      case vk::Seven:
      case vk::Eight:
      case vk::Nine:
      // Example: the Three key gives position 2. The panel highlights it, and releasing the
      // modifier activates it.
      case vk::Zero: {
        const int32_t p = indexOfCode(key);
        selectAppOnPos(p);
        if (appWindow_) appWindow_->hightlightItemOnPosition(p);
        swallow(event);
        break;
      }
      default: break;
    }
  }

  // The release: neither the modifier alone nor with Shift is held while a switch is armed.
  if (!commandKeyDown_ && !shiftKeyDown_ && switchedApp_) {
    switchApp();
    hideAppWindow();
  }
  return event;
}

void Switcher::fillAppsLists() {
  // The list is fetched once per switch and kept until hideAppWindow or stopWatching drops it, so
  // the order stays stable while the user steps through it.
  if (!appsList_) appsList_ = appLists_.getAppList();
}

// Returns the list size. With 0, the panel exists but is never ordered front.
int32_t Switcher::beginSwitch() {
  fillAppsLists();
  switchedApp_ = true;
  // The switch owns the keys until it ends, also when it has nothing to show: its release must
  // still be heard.
  if (input_) input_->setSwitchInProgress(true);
  if (!appWindow_) {
    appWindow_ = std::make_unique<AppListWindow>(*appsList_);
    appWindow_->setSwitcher(this);
    if (!appsList_->empty()) appWindow_->makeKeyAndOrderFront();
  }
  return static_cast<int32_t>(appsList_->size());
}

void Switcher::nextApp() {
  // Example: three applications with index 2 gives (2 + 1) % 3 = 0, wrapping to the first. The
  // first Tab of a switch moves from 0 to 1, the second entry.
  const int32_t n = beginSwitch();
  if (n == 0) return;
  selectedAppIndex_ = std::min((selectedAppIndex_ + 1) % n, n - 1);
  appWindow_->hightlightItemOnPosition(selectedAppIndex_);
}

void Switcher::prevApp() {
  const int32_t n = beginSwitch();
  if (n == 0) return;
  // Example: at index 0 it wraps to n - 1, the last entry; at index 2 it moves to 1.
  selectedAppIndex_ = selectedAppIndex_ < 1 ? n - 1 : (selectedAppIndex_ - 1) % n;
  selectedAppIndex_ = std::min(selectedAppIndex_, n - 1);
  appWindow_->hightlightItemOnPosition(selectedAppIndex_);
}

// Returns -1 without a list. A negative index gives 0, and an index past the end gives the last
// entry. Example: index 7 with five applications gives 4.
int32_t Switcher::clampedSelection() const {
  if (!appsList_ || appsList_->empty()) return -1;
  const int32_t last = static_cast<int32_t>(appsList_->size()) - 1;
  if (selectedAppIndex_ < 0) return 0;
  return std::min(selectedAppIndex_, last);
}

RunningApplicationRef Switcher::selectedApp() const {
  const int32_t p = clampedSelection();
  if (p < 0) return nullptr;
  return (*appsList_)[static_cast<size_t>(p)];
}

void Switcher::selectAppOnPos(int32_t position) {
  // The switch is armed even without a list; in that case the position is stored unclamped.
  switchedApp_ = true;
  // A position past the list (number key 9 with five applications) means the last entry, and is
  // stored as such, so the keys that move on from it start where the highlight is.
  if (appsList_ && !appsList_->empty()) position = std::clamp(position, 0, static_cast<int32_t>(appsList_->size()) - 1);
  selectedAppIndex_ = position;
  if (appWindow_) appWindow_->setAcceptsMouseMovedEvents(true);
}

void Switcher::switchApp() {
  // The application is read before hideAppWindow, which drops the list and resets the selection.
  // It is then activated, brought to the front through its process serial number when the
  // workspace can resolve its pid, and reopened if the setting asks for it.
  auto app = selectedApp();
  hideAppWindow();
  if (!app) return;
  app->activateWithOptions(NSApplicationActivateAllWindows | NSApplicationActivateIgnoringOtherApps);
  if (workspace_)
    if (auto psn = workspace_->getProcessForPID(app->processIdentifier()))
      workspace_->setFrontProcessWithOptions(*psn, 0);
  deminimizeApp(app);
}

// Activates the selection without ending the switch, so the panel stays up while switchWindow
// cycles windows.
void Switcher::switchApp1() {
  auto app = selectedApp();
  if (!app) return;
  app->activateWithOptions(NSApplicationActivateAllWindows | NSApplicationActivateIgnoringOtherApps);
  deminimizeApp(app);
}

void Switcher::deminimizeApp(const RunningApplicationRef& app) {
  if (app && workspace_ && userDefaults().boolForKey(keys::DeminimizeWindows)) running_app::reopen(*workspace_, *app);
}

void Switcher::hideAppWindow() {
  // With no panel this returns early, and the switch flags and list are left as they are.
  if (!appWindow_) return;
  // Every way out of a switch comes here: it is over before its panel goes, so the keyboard is
  // let go with the panel (or now, when the list was empty and no panel showed).
  if (input_) input_->setSwitchInProgress(false);
  appWindow_->orderOut();
  appWindow_.reset();
  switchedApp_ = false;
  selectedAppIndex_ = 0;
  appsList_.reset();
}

void Switcher::prepareFirstSwitch() {
  // The panel lives on the stack and is rendered once, then discarded. The list is not kept in
  // appsList_, so the next switch fetches its own.
  if (appWindow_) return;  // a switch is on: it is ready by now
  AppList list = appLists_.getAppList();
  AppListWindow panel(list);
  // Highlights the second entry, as the first Tab would, or the only entry when there is one.
  if (!list.empty()) panel.hightlightItemOnPosition(std::min<int32_t>(1, int32_t(list.size()) - 1));
  (void)panel.render();
}

void Switcher::rehighlightSelection() {
  // A rebuilt panel has lost its highlight; the selection stays armed, so show it again.
  if (!appWindow_ || !appsList_ || appsList_->empty()) return;
  // The clamped position is also stored, so a selection past a shrunken list is pulled back to its
  // last entry.
  const int32_t p = clampedSelection();
  selectedAppIndex_ = p;
  appWindow_->hightlightItemOnPosition(p);
}

void Switcher::hideAllWhitoutSelected() {
  auto selected = selectedApp();
  if (!selected) return;
  auto& list = *appsList_;
  // Moves the selection to the front. Example: [X, Y, Z] with Y selected becomes [Y, X, Z], the
  // panel is told the old position, and the selection becomes 0. Every other application is then
  // hidden and its cell marked hidden.
  auto it = std::find(list.begin(), list.end(), selected);
  if (it != list.end()) {
    list.erase(it);
    list.insert(list.begin(), selected);
    if (appWindow_) appWindow_->rearangeItemOnPosition(selectedAppIndex_, list);
    selectedAppIndex_ = 0;
    selectAppOnPos(0);
    if (appWindow_) appWindow_->hightlightItemOnPosition(0);
  }
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == selected) continue;
    list[i]->hide();
    if (appWindow_) appWindow_->setHidenItemOnPosition(static_cast<int32_t>(i));
  }
}

// A hidden selection is unhidden and stays where it is. Otherwise it is hidden: with
// ShowHiddenApps off it leaves the list, and with the setting on it moves to the end marked
// hidden. Example with the setting on: [a, b, c, d] with c selected becomes [a, b, d, c], and the
// selection goes to 1.
void Switcher::hideSelectedApp(const RunningApplicationRef& app) {
  if (!app || !appsList_) return;
  if (app->isHidden()) {
    app->unhide();
    if (appWindow_) appWindow_->setUnHidenItemOnPosition(clampedSelection());
    return;
  }
  app->hide();
  const int32_t p = clampedSelection();
  auto& list = *appsList_;
  if (!userDefaults().boolForKey(keys::ShowHiddenApps)) {
    // Hiding the only listed application ends the switch rather than leaving an empty panel.
    if (list.size() == 1) {
      appsList_.reset();
      hideAppWindow();
      return;
    }
    list.erase(list.begin() + p);
    if (appWindow_) appWindow_->removeItemOnPosition(p, list);
  } else {
    list.erase(list.begin() + p);
    list.push_back(app);
    if (appWindow_) {
      appWindow_->rearangeItemOnPosition(selectedAppIndex_, list);
      appWindow_->setHidenItemOnPosition(static_cast<int32_t>(list.size()) - 1);
    }
  }
  // p is the position before removal, so the selection moves up one; at position 0 it stays at 0.
  if (p > 0) {
    if (appWindow_) appWindow_->hightlightItemOnPosition(p - 1);
    selectedAppIndex_ = p - 1;
    selectAppOnPos(p - 1);
  }
  // Checks appsList_ again because the calls above may have ended the switch.
  if (appsList_ && appsList_->empty()) {
    appsList_.reset();
    hideAppWindow();
    return;
  }
  rehighlightSelection();
}

void Switcher::quitApp() {
  auto app = selectedApp();
  if (!app) return;
  // p is valid because selectedApp() returned an application, so the list is non-empty.
  const int32_t p = clampedSelection();
  app->terminate();
  auto& list = *appsList_;
  list.erase(list.begin() + p);
  if (appWindow_) appWindow_->removeItemOnPosition(p, list);
  // Quitting the last application ends the switch.
  if (list.empty()) {
    hideAppWindow();
    return;
  }
  if (p > 0) {
    if (appWindow_) appWindow_->hightlightItemOnPosition(p - 1);
    selectedAppIndex_ = p - 1;
  }
  rehighlightSelection();
}

bool Switcher::switchWindow(CGEvent& event) {
  if (!userDefaults().boolForKey(keys::EnableWindowSwitching)) return false;
  auto selected = selectedApp();
  // The remembered application is not cleared when a switch ends. A later switch on the same
  // application therefore skips the activation and only sends the keystroke.
  if (appForWindowsSwitch_ != selected) {
    switchApp1();
    appForWindowsSwitch_ = selected;
  }
  if (selected) {
    if (input_) {
      // The application's own window-cycling shortcut: Command with the key left of 1, pressed and
      // released, so it never sees a key stuck down.
      CGEvent press = CGEvent::keyboard(vk::Grave, true);
      press.setFlags(kCGEventFlagMaskCommand);
      input_->postEventToPid(selected->processIdentifier(), press);
      CGEvent release = CGEvent::keyboard(vk::Grave, false);
      release.setFlags(kCGEventFlagMaskCommand);
      input_->postEventToPid(selected->processIdentifier(), release);
    }
  }
  // The event is swallowed whether or not an application was selected, as long as window switching
  // is enabled.
  swallow(&event);
  return true;
}
