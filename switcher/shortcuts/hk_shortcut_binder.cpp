/*
 * Converts shortcuts to and from their stored settings forms and keeps the shared binder's hot-key
 * registrations in step with the settings. Binding a key records its action and observes the key.
 * Each stored value delivered goes through the current transformer into setValueForKey, which
 * unregisters the old shortcut under that key and registers the new one with the shared monitor.
 * The transformer is looked up on every delivery, so changing bindingOptions later changes how
 * stored values are read. Breaking a binding, or destroying the binder, removes the settings
 * observers.
 */
#include "switcher/shortcuts/hk_shortcut_binder.h"

#include <charconv>

#include "platform/data/archive.h"
#include "switcher/shortcuts/hk_hot_key.h"
#include "platform/settings/user_defaults.h"

using platform::Value;

// ----- Transformers

std::shared_ptr<HKValueTransformer> HKValueTransformer::valueTransformerForName(const std::string& name) {
  // Both transformers are built once and shared by every caller; neither class holds state, so one
  // instance serves every binding and view.
  static const auto dictionary = std::make_shared<HKDictionaryTransformer>();
  static const auto archive = std::make_shared<HKKeyedArchiveTransformer>();
  if (name == HKDictionaryTransformer::kName) return dictionary;
  if (name == kKeyedUnarchiveFromDataTransformerName) return archive;
  // Any other name, an empty one included, gives no transformer; the binder then reads every
  // stored value as no shortcut.
  return nullptr;
}

std::shared_ptr<HKShortcut> HKKeyedArchiveTransformer::transformedValue(const Value& stored) const {
  // Anything but bytes, such as a dictionary, a number or Null, reads as no shortcut; malformed
  // bytes give none through shortcutWithData.
  if (!stored.asBytes()) return nullptr;
  return shortcutWithData(*stored.asBytes());
}

Value HKKeyedArchiveTransformer::reverseTransformedValue(const std::shared_ptr<HKShortcut>& shortcut) const {
  // No shortcut becomes Null, which the view turns into removing the settings key instead of
  // storing a value.
  if (!shortcut) return Value();
  auto bytes = platform::KeyedArchiver::archive(*shortcut);
  // A failed archive also yields Null, so when written from the view it removes the key as well.
  return bytes ? Value(bytes.value()) : Value();
}

namespace {
// The integer value of a number, or of a string that starts with one (as text answers it).
std::optional<int64_t> integerValue(const Value* v) {
  // A missing entry gives nothing, which makes the dictionary transformer reject the whole value.
  if (!v) return std::nullopt;
  if (auto i = v->asInt()) return *i;
  if (auto u = v->asUInt()) return static_cast<int64_t>(*u);
  // Doubles are truncated toward zero: 3.9 gives 3, and -1.5 gives -1.
  if (auto d = v->asDouble()) return static_cast<int64_t>(*d);
  if (auto b = v->asBool()) return *b ? 1 : 0;
  if (auto s = v->asString()) {
    // Leading spaces, tabs and newlines are skipped; a string of only those gives nothing. For "
    // +42abc", start is 2, the '+' is stepped over because from_chars takes none, 42 is read, and
    // parsing stops at 'a', so the result is 42.
    size_t start = s->find_first_not_of(" \t\n");
    if (start == std::string::npos) return std::nullopt;
    int64_t out = 0;
    const char* first = s->data() + start;
    if (*first == '+') ++first;
    const auto r = std::from_chars(first, s->data() + s->size(), out);
    // No digits after the sign, or a value outside int64, fails here.
    if (r.ec != std::errc()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}
}  // namespace

std::shared_ptr<HKShortcut> HKDictionaryTransformer::transformedValue(const Value& stored) const {
  const auto* dict = stored.asDictionary();
  if (!dict) return nullptr;
  auto find = [&](const char* key) -> const Value* {
    auto it = dict->find(key);
    return it == dict->end() ? nullptr : &it->second;
  };
  // The keys here are "keyCode" and "modifierFlags", unlike the archive's "KeyCode" and
  // "ModifierFlags".
  const auto key = integerValue(find("keyCode"));
  const auto flags = integerValue(find("modifierFlags"));
  // Both entries must be present and readable as integers. A dictionary missing either, like the
  // empty one written for no shortcut, gives no shortcut.
  if (!key || !flags) return nullptr;
  // Negative flags wrap to large unsigned values; the constructor's mask keeps only the modifier
  // bits.
  return HKShortcut::shortcutWithKeyCode(*key, static_cast<uint64_t>(*flags));
}

Value HKDictionaryTransformer::reverseTransformedValue(const std::shared_ptr<HKShortcut>& shortcut) const {
  platform::ValueDictionary dict;
  // No shortcut writes an empty dictionary, never Null, so through this transformer the view
  // stores the empty dictionary instead of removing the key.
  if (shortcut) {
    dict["keyCode"] = Value(shortcut->keyCode());
    dict["modifierFlags"] = Value(shortcut->modifierFlags());
  }
  return Value(std::move(dict));
}

// ----- HKShortcutBinder

HKShortcutBinder& HKShortcutBinder::sharedBinder() {
  // Built on first use and kept until exit; its destructor then removes any observers still in
  // place.
  static HKShortcutBinder binder;
  return binder;
}

HKShortcutBinder::~HKShortcutBinder() {
  for (auto& [key, b] : bindings_)
    if (b.store) b.store->removeObserver(b.token);
}

std::shared_ptr<HKValueTransformer> HKShortcutBinder::transformer() const {
  // An explicit transformer wins. Otherwise the name, which defaults to the keyed-archive
  // transformer, is looked up on each call.
  if (options_.transformer) return options_.transformer;
  return HKValueTransformer::valueTransformerForName(options_.transformerName);
}

void HKShortcutBinder::bindShortcutWithDefaultsKey(const std::string& key, std::function<void()> action) {
  // Rebinding a key first breaks the old binding, which drops its hot key and its observer, so a
  // key never has two observers.
  if (isRegisteredAction(key)) breakBindingWithDefaultsKey(key);
  Binding& b = bindings_[key];
  b.action = std::move(action);
  b.store = &userDefaults();
  // The observation delivers the stored value at once, which registers it.
  b.token = b.store->addObserver(
      key,
      [this, key](const std::string&, const Value& stored) {
        // setValueForKey looks the key up again, so a delivery that arrives after the binding is
        // gone changes nothing.
        auto t = transformer();
        setValueForKey(t ? t->transformedValue(stored) : nullptr, key);
      },
      true);
}

void HKShortcutBinder::breakBindingWithDefaultsKey(const std::string& key) {
  auto it = bindings_.find(key);
  if (it == bindings_.end()) return;
  // The shortcut is unregistered under this key before the observer goes, so the hot key stops
  // running the action once the binding is broken.
  if (auto* monitor = HKShortcutMonitor::sharedMonitor()) monitor->unregisterShortcut(it->second.shortcut.get(), key);
  if (it->second.store) it->second.store->removeObserver(it->second.token);
  bindings_.erase(it);
}

void HKShortcutBinder::registerDefaultShortcuts(const std::map<std::string, std::shared_ptr<HKShortcut>>& defaults) {
  auto t = transformer();
  // Without a transformer the defaults are skipped and nothing is registered.
  if (!t) return;
  platform::ValueDictionary stored;
  // A null shortcut in the map registers Null under the archive transformer, or an empty
  // dictionary under the dictionary one; both read back as no shortcut.
  for (const auto& [key, shortcut] : defaults) stored[key] = t->reverseTransformedValue(shortcut);
  userDefaults().registerDefaults(stored);
}

std::shared_ptr<HKShortcut> HKShortcutBinder::valueForKey(const std::string& key) const {
  auto it = bindings_.find(key);
  return it == bindings_.end() ? nullptr : it->second.shortcut;
}

void HKShortcutBinder::setValueForKey(const std::shared_ptr<HKShortcut>& shortcut, const std::string& key) {
  auto it = bindings_.find(key);
  // Only bound keys take a shortcut; a value for an unbound key is dropped.
  if (it == bindings_.end()) return;
  Binding& b = it->second;
  auto* monitor = HKShortcutMonitor::sharedMonitor();
  // Registered under the bound key, so a binding never takes over or removes another's hot key.
  if (monitor && b.shortcut) monitor->unregisterShortcut(b.shortcut.get(), key);
  b.shortcut = shortcut;
  // With no monitor the shortcut is still kept in the binding, so valueForKey reports it even
  // though no hot key is registered.
  if (monitor && shortcut) monitor->registerShortcut(*shortcut, b.action, key);
}
