/*
 * Ties controls to settings in two directions: each bind function gives its control an action that
 * writes the setting and synchronises the store, then passes a reader to bind. bind has the store
 * call the reader whenever that key changes, and keeps the reader so refresh can run it again.
 * store_ is fixed at the first follow, and the destructor removes every observation from that same
 * store. paneLabel makes a borderless, read-only, unselectable text field.
 */
#include "shell/preferences/setting_controls.h"

#include "platform/desktop/controls/button.h"
#include "platform/desktop/controls/color_well.h"
#include "platform/desktop/controls/number_field.h"
#include "platform/desktop/controls/popup_button.h"
#include "platform/settings/user_defaults.h"
#include "shell/preferences/preferences_pane.h"
#include "switcher/color_data.h"
#include "switcher/setting_ranges.h"

void SettingBindings::bindCheckBox(platform::CheckBox& box, const char* key, std::function<void()> after) {
  // The control owns its action and the pane owns both: plain pointers stay valid.
  platform::CheckBox* b = &box;
  b->setAction([b, key, after = std::move(after)] {
    userDefaults().setBool(b->isOn(), key);
    userDefaults().synchronize();
    if (after) after();
  });
  bind(key, [b, key] { b->setOn(userDefaults().boolForKey(key)); });
}

void SettingBindings::bindPopUp(platform::PopUpButton& popup, const char* key, std::function<void()> after) {
  platform::PopUpButton* p = &popup;
  p->setAction([p, key, after = std::move(after)] {
    userDefaults().setInteger(p->indexOfSelectedItem(), key);
    userDefaults().synchronize();
    if (after) after();
  });
  bind(key, [p, key] {
    const int64_t stored = userDefaults().integerForKey(key);
    // An index outside the pop-up's items selects -1 instead of some wrong item; for example, a
    // stored 5 with three items, or a stored -2, shows no selection.
    p->selectItemAtIndex(stored >= 0 && stored < p->numberOfItems() ? int(stored) : -1);
  });
}

void SettingBindings::bindNumber(platform::NumberField& field, const NumberSettingRange& range, double increment) {
  platform::NumberField* f = &field;
  f->setRange(range.min, range.max);
  f->setIncrement(increment);
  f->setFormatter(paneNumberText);
  const std::string key(range.key);
  // The key is copied into a std::string here, so the action does not depend on range after
  // binding.
  f->setAction([f, key] {
    userDefaults().setFloat(float(f->doubleValue()), key);
    userDefaults().synchronize();
  });
  // The reader keeps a reference to range, so that range object must outlive these bindings.
  bind(key, [f, &range] { f->setDoubleValue(numberSettingInRange(range)); });
}

void SettingBindings::bindColor(platform::ColorWell& well, const char* key, platform::Color fallback) {
  platform::ColorWell* w = &well;
  w->setAction([w, key] {
    setColorForKey(w->color(), key);
    userDefaults().synchronize();
  });
  // A missing or unreadable stored colour shows fallback.
  bind(key, [w, key, fallback] { w->setColor(colorForKey(key).value_or(fallback)); });
}

SettingBindings::~SettingBindings() {
  // The tokens belong to store_, the store recorded by the first follow; with no observations
  // store_ stays null and the loop does nothing.
  for (auto token : observations_) store_->removeObserver(token);
}

void SettingBindings::bind(const std::string& key, std::function<void()> read) {
  // follow takes read by value, so it gets its own copy before the original is moved into
  // readers_; reversing the two lines would give follow an empty function.
  follow(key, read);
  readers_.push_back(std::move(read));
}

void SettingBindings::follow(const std::string& key, std::function<void()> read) {
  // The controls live as long as their pane, which outlives these bindings.
  if (!store_) store_ = &userDefaults();
  observations_.push_back(
      store_->addObserver(key, [read = std::move(read)](const std::string&, const platform::Value&) { read(); }));
}

void SettingBindings::refresh() const {
  for (const auto& read : readers_) read();
}

std::shared_ptr<platform::TextField> paneLabel(const std::string& text, const platform::Rect& frame,
                                               bool rightAligned) {
  auto label = std::make_shared<platform::TextField>(frame);
  label->setStringValue(text);
  label->setBezeled(false);
  label->setEditable(false);
  label->setSelectable(false);
  label->setFont(platform::Font::systemFont(13));
  label->setTextColor(platform::Color{0.1, 0.1, 0.1, 1});
  label->setAlignment(rightAligned ? platform::TextAlignment::Right : platform::TextAlignment::Left);
  return label;
}
