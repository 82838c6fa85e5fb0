#pragma once
// Controls bound to settings: each shows its setting as stored whenever the bindings are
// refreshed (the pane appears, a reset writes a default) and whenever the setting changes, here
// or in another process (another copy, the settings file edited), and writes it, then
// synchronises the settings, when the person uses it. Numbers are kept in their setting's range
// and shown as people write them.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/color.h"
#include "platform/desktop/geometry.h"
#include "platform/settings/settings.h"

namespace platform {
class CheckBox;
class ColorWell;
class NumberField;
class PopUpButton;
class TextField;
class View;
}  // namespace platform
struct NumberSettingRange;

class SettingBindings {
 public:
  SettingBindings() = default;
  // Stops following the settings.
  ~SettingBindings();
  SettingBindings(const SettingBindings&) = delete;
  SettingBindings& operator=(const SettingBindings&) = delete;

  // `after` runs once the setting is written (a pane's own action on top of the binding).
  void bindCheckBox(platform::CheckBox& box, const char* key, std::function<void()> after = {});
  // The selected item's index is the setting.
  void bindPopUp(platform::PopUpButton& popup, const char* key, std::function<void()> after = {});
  // Stored as a float, as the panel reads it.
  void bindNumber(platform::NumberField& field, const NumberSettingRange& range, double increment);
  // `fallback` shows while nothing readable is stored.
  void bindColor(platform::ColorWell& well, const char* key, platform::Color fallback);
  // Something else that shows what is stored, read at each refresh.
  void addReader(std::function<void()> read) { readers_.push_back(std::move(read)); }
  // Runs `read` whenever the setting under the key changes (an open pane follows its settings).
  void follow(const std::string& key, std::function<void()> read);

  void refresh() const;

 private:
  void bind(const std::string& key, std::function<void()> read);
  std::vector<std::function<void()>> readers_;
  platform::Settings* store_ = nullptr;  // where the observations are
  std::vector<platform::Settings::ObserverToken> observations_;
};

// A label of a pane: plain text that takes no keys, right-aligned before its control.
std::shared_ptr<platform::TextField> paneLabel(const std::string& text, const platform::Rect& frame,
                                               bool rightAligned = true);
