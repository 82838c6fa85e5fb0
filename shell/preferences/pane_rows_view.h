#pragma once
// The view of a pane that has no controls of its own: its rows, a label and what the setting
// reads as, one under the other (a row marked as a button draws as one).

#include <memory>

#include "platform/desktop/view.h"
#include "shell/preferences/preferences_pane.h"

class PaneRowsView : public platform::View {
 public:
  PaneRowsView(const platform::Rect& frame, std::weak_ptr<PreferencesPane> pane)
      : View(frame), pane_(std::move(pane)) {}
  void drawRect(platform::Canvas& canvas, const platform::Rect& dirty) override;

 private:
  std::weak_ptr<PreferencesPane> pane_;
};
