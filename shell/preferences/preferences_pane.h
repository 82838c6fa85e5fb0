#pragma once
// One pane of the preferences window: its identity in the toolbar, its view's size and
// resizing, its view of controls, and the rows it shows (what its settings read as). Optional
// answers are optionals.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/geometry.h"

namespace platform {
class View;
}

// Autoresizing bits the window controller reads.
inline constexpr unsigned kViewWidthSizable = 2;
inline constexpr unsigned kViewHeightSizable = 16;

struct PaneRow {
  std::string label;
  std::string value;
  bool red = false;  // shown in red (a conflict)
  bool enabled = true;
  bool button = false;  // a push button titled with the label, not a setting with a value
};

// A number as people write it: "20", "2.5", "0.35" (no trailing zeros, at most six digits).
std::string paneNumberText(double value);

class PreferencesPane {
 public:
  virtual ~PreferencesPane() = default;
  virtual std::string viewIdentifier() const = 0;
  virtual std::string toolbarItemLabel() const = 0;
  virtual std::optional<std::string> toolbarItemImage() const { return std::nullopt; }
  virtual std::optional<bool> hasResizableWidth() const { return std::nullopt; }
  virtual std::optional<bool> hasResizableHeight() const { return std::nullopt; }
  virtual unsigned autoresizingMask() const { return 0; }
  virtual bool commitEditing() { return true; }
  virtual void viewWillAppear() {}
  virtual void viewWillDisappear() {}
  virtual void viewDidDisappear() {}
  virtual std::vector<PaneRow> rows() const { return {}; }
  // The pane's controls, built on first use, sized to viewFrame(); none: the window shows rows().
  virtual std::shared_ptr<platform::View> view() { return nullptr; }

  // The view's frame; the window controller sizes it.
  platform::Rect viewFrame() const { return frame_; }
  void setViewFrame(const platform::Rect& r) { frame_ = r; }

 protected:
  platform::Rect frame_{0, 0, 480, 260};
};
