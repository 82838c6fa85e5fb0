/*
 * Holds a desktop's hot-key registrations and hot-key-pressed handlers in lists, and names each
 * entry by a reference from one process-wide counter. A key-down that matches a registration
 * becomes a hot-key event for every matching handler. A combination's first registration grabs it
 * through the backend, and its last unregistration releases the grab. Combinations listed as held
 * by another program are refused. The free functions forward to the current desktop's center and
 * answer paramErr, or none, when there is no desktop.
 */
#include "platform/desktop/hot_keys.h"

#include <algorithm>

#include "platform/desktop/desktop.h"
#include "platform/desktop/hot_key_grabs.h"

namespace platform {

namespace {
// References are unique across desktops, so a stale one never names another desktop's entry.
uint64_t nextReference() {
  // Starts at 1 so that 0 stays the none value of both reference types.
  static uint64_t next = 1;
  return next++;
}
}  // namespace

// Only these four flags map, and any other flag bit is dropped, so extra bits do not stop a match;
// for example, Command with Shift gives 0x0100 | 0x0200 = 0x0300.
uint32_t carbonModifiersOfFlags(CGEventFlags flags) {
  uint32_t m = 0;
  if (flags & kCGEventFlagMaskCommand) m |= cmdKey;
  if (flags & kCGEventFlagMaskShift) m |= shiftKey;
  if (flags & kCGEventFlagMaskAlternate) m |= optionKey;
  if (flags & kCGEventFlagMaskControl) m |= controlKey;
  return m;
}

OSStatus GetEventParameter(const EventRef& event, uint32_t name, uint32_t type, EventHotKeyID& out) {
  // Any other parameter or type, or an event without an id, answers eventNotHandledErr and leaves
  // out untouched.
  if (name != kEventParamDirectObject || type != typeEventHotKeyID || !event.hasHotKeyID) return eventNotHandledErr;
  out = event.hotKeyID;
  return noErr;
}

// ----- HotKeyCenter

OSStatus HotKeyCenter::installHandler(uint32_t eventClass, uint32_t eventKind, EventHandlerProc handler,
                                      EventHandlerRef& out) {
  // An empty handler is refused, and out is then left as it was.
  if (!handler) return paramErr;
  out = nextReference();
  // The handler is held through a shared_ptr so that handleKeyDown's snapshot keeps it callable if
  // it is removed during dispatch.
  handlers_.push_back({out, eventClass, eventKind, std::make_shared<EventHandlerProc>(std::move(handler))});
  return noErr;
}

OSStatus HotKeyCenter::removeHandler(EventHandlerRef ref) {
  auto it = std::find_if(handlers_.begin(), handlers_.end(), [&](const Handler& h) { return h.ref == ref; });
  // A reference that is unknown or already removed answers paramErr.
  if (it == handlers_.end()) return paramErr;
  handlers_.erase(it);
  return noErr;
}

OSStatus HotKeyCenter::registerHotKey(uint32_t keyCode, uint32_t modifiers, EventHotKeyID id, EventHotKeyRef& out) {
  // Key codes must fit in 16 bits; larger ones are refused before the backend is asked.
  if (keyCode > 0xFFFF) return eventHotKeyInvalidErr;
  // Only a combination's first registration asks the backend; a refusal such as
  // eventHotKeyExistsErr is returned and nothing is recorded.
  if (grabs_ && registrationCount(keyCode, modifiers) == 0)
    if (const OSStatus grabbed = grabs_->grabHotKey(keyCode, modifiers); grabbed != noErr) return grabbed;
  // Combinations added through holdForOtherProgram are refused with eventHotKeyExistsErr.
  for (const auto& [k, m] : heldElsewhere_)
    if (k == keyCode && m == modifiers) return eventHotKeyExistsErr;
  out = nextReference();
  // Appending keeps hotKeys_ oldest first, which match relies on so that the newest equal
  // registration wins.
  hotKeys_.push_back({out, keyCode, modifiers, id});
  return noErr;
}

OSStatus HotKeyCenter::unregisterHotKey(EventHotKeyRef ref) {
  auto it = std::find_if(hotKeys_.begin(), hotKeys_.end(), [&](const HotKey& h) { return h.ref == ref; });
  if (it == hotKeys_.end()) return paramErr;
  // The combination is copied before erase invalidates it; the count taken after erase tells
  // whether this was its last registration.
  const uint32_t keyCode = it->keyCode, modifiers = it->modifiers;
  hotKeys_.erase(it);
  if (grabs_ && registrationCount(keyCode, modifiers) == 0) grabs_->releaseHotKey(keyCode, modifiers);
  return noErr;
}

std::optional<std::string> HotKeyCenter::refusal(uint32_t keyCode, uint32_t modifiers) {
  // With no backend, a key code out of range, or a combination this process already registers, the
  // answer is none; the backend decides every other case.
  if (!grabs_ || keyCode > 0xFFFF || registrationCount(keyCode, modifiers) > 0) return std::nullopt;
  return grabs_->hotKeyRefusal(keyCode, modifiers);
}

const HotKeyCenter::HotKey* HotKeyCenter::match(const CGEvent& event) const {
  if (event.type() != kCGEventKeyDown) return nullptr;
  // The key code comes from the event's integer field, and the flags are reduced to the four
  // hot-key bits before comparing.
  const auto keyCode = static_cast<uint32_t>(event.integerValueField(kCGKeyboardEventKeycode));
  const uint32_t modifiers = carbonModifiersOfFlags(event.flags());
  const HotKey* found = nullptr;
  for (const auto& h : hotKeys_)
    if (h.keyCode == keyCode && h.modifiers == modifiers) found = &h;  // the newest wins
  return found;
}

bool HotKeyCenter::handleKeyDown(const CGEvent& event) {
  const HotKey* found = match(event);
  if (!found) return false;
  // The event carries the matched registration's id, so a handler reads it back through
  // GetEventParameter.
  EventRef carbonEvent{kEventClassKeyboard, kEventHotKeyPressed, true, found->id};
  // A handler may install or remove handlers; call a snapshot.
  std::vector<std::shared_ptr<EventHandlerProc>> procs;
  // Only handlers for the keyboard class's hot-key-pressed kind are collected.
  for (const auto& h : handlers_)
    if (h.eventClass == kEventClassKeyboard && h.eventKind == kEventHotKeyPressed) procs.push_back(h.proc);
  for (const auto& p : procs) (*p)(carbonEvent);
  // Returns true once a registration matched, even when no handler is installed; handler statuses
  // are ignored.
  return true;
}

void HotKeyCenter::holdForOtherProgram(uint32_t keyCode, uint32_t modifiers) {
  // Duplicates are kept; the lookups only test whether a combination is present.
  heldElsewhere_.emplace_back(keyCode, modifiers);
}

bool HotKeyCenter::heldForOtherProgram(uint32_t keyCode, uint32_t modifiers) const {
  for (const auto& [k, m] : heldElsewhere_)
    if (k == keyCode && m == modifiers) return true;
  return false;
}

std::optional<std::pair<uint32_t, uint32_t>> HotKeyCenter::combinationOf(EventHotKeyRef ref) const {
  for (const auto& h : hotKeys_)
    if (h.ref == ref) return std::make_pair(h.keyCode, h.modifiers);
  // A reference that is unknown or already unregistered gives none.
  return std::nullopt;
}

size_t HotKeyCenter::registrationCount(uint32_t keyCode, uint32_t modifiers) const {
  // Counts every live registration of the combination, so equal registrations under different ids
  // each count.
  return static_cast<size_t>(std::count_if(hotKeys_.begin(), hotKeys_.end(), [&](const HotKey& h) {
    return h.keyCode == keyCode && h.modifiers == modifiers;
  }));
}

// ----- The hot-key functions over the current desktop

OSStatus InstallEventHandler(uint32_t eventClass, uint32_t eventKind, EventHandlerProc handler,
                             EventHandlerRef& outRef) {
  // Each free function resolves the current desktop per call, so after a desktop switch a stale
  // reference reaches another center, which answers paramErr because it never issued that
  // reference.
  auto d = Desktop::current();
  if (!d) return paramErr;
  return d->hotKeyCenter().installHandler(eventClass, eventKind, std::move(handler), outRef);
}

OSStatus RemoveEventHandler(EventHandlerRef ref) {
  auto d = Desktop::current();
  if (!d) return paramErr;
  return d->hotKeyCenter().removeHandler(ref);
}

// The options argument is accepted and ignored.
OSStatus RegisterEventHotKey(uint32_t keyCode, uint32_t modifiers, EventHotKeyID id, uint32_t, EventHotKeyRef& outRef) {
  auto d = Desktop::current();
  if (!d) return paramErr;
  return d->hotKeyCenter().registerHotKey(keyCode, modifiers, id, outRef);
}

OSStatus UnregisterEventHotKey(EventHotKeyRef ref) {
  auto d = Desktop::current();
  if (!d) return paramErr;
  return d->hotKeyCenter().unregisterHotKey(ref);
}

std::optional<std::string> HotKeyRefusal(uint32_t keyCode, uint32_t modifiers) {
  auto d = Desktop::current();
  if (!d) return std::nullopt;
  return d->hotKeyCenter().refusal(keyCode, modifiers);
}

OSStatus CopySymbolicHotKeys(std::vector<SymbolicHotKey>& out) {
  auto d = Desktop::current();
  if (!d) return paramErr;
  // Replaces whatever out held with a copy of the desktop's system shortcuts.
  out = d->hotKeyCenter().symbolicHotKeys();
  return noErr;
}

}  // namespace platform
