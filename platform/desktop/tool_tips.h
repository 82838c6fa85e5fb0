#pragma once
// Tool tips of this process's windows: once the pointer has rested on a view that has a tip
// there (View::toolTipAt) for the rest delay, the tip shows in a small window of its own kind
// beside the pointer; moving to where another tip (or none) is, leaving the window, a press or a
// key hides it. Windows tell it where the pointer is (Window's pointer routing); the rest delay is
// a timer of the shared executor, so a test's manual executor steps it. Main thread only.

#include <memory>
#include <string>

#include "platform/desktop/geometry.h"
#include "platform/exec/clock.h"
#include "platform/exec/timer.h"

namespace platform {

class Window;

class ToolTips {
 public:
  // How long the pointer rests before the tip shows.
  static constexpr Duration kDefaultRestDelay = std::chrono::milliseconds(1000);

  // The one of this process.
  static ToolTips& shared();
  ~ToolTips();

  Duration restDelay() const { return restDelay_; }
  void setRestDelay(Duration delay) { restDelay_ = delay; }

  // The pointer is at `locationInWindow` (the window's base space) over this tip (empty: none).
  // The same tip as before keeps its window and its timer; another one starts the rest anew.
  void pointerMoved(Window& window, Point locationInWindow, const std::string& tip);
  // Hides the tip and forgets the rest (a press, a key, the pointer leaving).
  void hide();
  // The window went: a tip of it goes with it.
  void windowWentAway(const Window& window);

  // The tip showing, and its window; none.
  const std::string& shownTip() const { return shownTip_; }
  Window* tipWindow() const;

 private:
  ToolTips() = default;
  void show();

  Duration restDelay_ = kDefaultRestDelay;
  const Window* owner_ = nullptr;  // the window the pointer rests in
  Point restAt_;                   // global bottom-left
  std::string tip_, shownTip_;
  Timer timer_;
  class TipWindow;
  std::unique_ptr<TipWindow> window_;
};

}  // namespace platform
