#pragma once
// Stored shortcuts and the settings: value transformers between a shortcut and its stored form
// (a keyed archive, or a dictionary with "keyCode" and "modifierFlags"), and the binder that
// keeps, for each bound settings key, the shortcut stored there registered with the shared
// monitor, moving the registration whenever the stored value changes. Main thread only.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/data/value.h"
#include "platform/settings/settings.h"
#include "switcher/shortcuts/hk_shortcut.h"

// Converts between a stored value and a shortcut.
class HKValueTransformer {
 public:
  virtual ~HKValueTransformer() = default;
  virtual std::shared_ptr<HKShortcut> transformedValue(const platform::Value& stored) const = 0;
  virtual platform::Value reverseTransformedValue(const std::shared_ptr<HKShortcut>& shortcut) const = 0;
  virtual bool allowsReverseTransformation() const { return true; }
  // The transformers by name: "HKDictionaryTransformer" and "NSKeyedUnarchiveFromData".
  static std::shared_ptr<HKValueTransformer> valueTransformerForName(const std::string& name);
};

inline constexpr const char* kKeyedUnarchiveFromDataTransformerName = "NSKeyedUnarchiveFromData";

// The keyed-archive form: bytes <-> shortcut; no shortcut is stored as nothing (Null).
class HKKeyedArchiveTransformer : public HKValueTransformer {
 public:
  std::shared_ptr<HKShortcut> transformedValue(const platform::Value& stored) const override;
  platform::Value reverseTransformedValue(const std::shared_ptr<HKShortcut>& shortcut) const override;
};

// The dictionary form; no shortcut is an empty dictionary.
class HKDictionaryTransformer : public HKValueTransformer {
 public:
  static constexpr const char* kName = "HKDictionaryTransformer";
  std::shared_ptr<HKShortcut> transformedValue(const platform::Value& stored) const override;
  platform::Value reverseTransformedValue(const std::shared_ptr<HKShortcut>& shortcut) const override;
};

class HKShortcutBinder {
 public:
  struct BindingOptions {
    std::shared_ptr<HKValueTransformer> transformer;  // wins over the name when set
    std::string transformerName = kKeyedUnarchiveFromDataTransformerName;
  };

  static HKShortcutBinder& sharedBinder();
  HKShortcutBinder() = default;
  ~HKShortcutBinder();
  HKShortcutBinder(const HKShortcutBinder&) = delete;
  HKShortcutBinder& operator=(const HKShortcutBinder&) = delete;

  BindingOptions& bindingOptions() { return options_; }

  // Binds the key: its stored shortcut is registered at once with the action, and again on
  // every change of the stored value.
  void bindShortcutWithDefaultsKey(const std::string& key, std::function<void()> action);
  void breakBindingWithDefaultsKey(const std::string& key);
  // Registers the shortcuts' stored forms in the settings' registration domain.
  void registerDefaultShortcuts(const std::map<std::string, std::shared_ptr<HKShortcut>>& defaults);
  bool isRegisteredAction(const std::string& key) const { return bindings_.count(key) > 0; }

  // The key's current shortcut (none for an unbound key).
  std::shared_ptr<HKShortcut> valueForKey(const std::string& key) const;
  // What a change of a bound key's stored value does: moves its registration.
  void setValueForKey(const std::shared_ptr<HKShortcut>& shortcut, const std::string& key);

 private:
  std::shared_ptr<HKValueTransformer> transformer() const;
  struct Binding {
    std::function<void()> action;
    std::shared_ptr<HKShortcut> shortcut;
    platform::Settings* store = nullptr;
    platform::Settings::ObserverToken token = 0;
  };
  BindingOptions options_;
  std::map<std::string, Binding> bindings_;
};
