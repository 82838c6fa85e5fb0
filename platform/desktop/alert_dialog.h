#pragma once
// An alert as a dialog window of this process (the platform's alert panel): the message, the
// informative text below it, when given an accessory view under the text (a picture), the buttons
// (the first is the default one, on the right) and, when asked, the suppression check box. Return
// answers the default button, Escape the cancel button, a click the button clicked, and the window
// manager's close button cancels. While it waits for the answer, runModal() serves the main loop,
// so everything else of the program goes on.
//
// On a real session the desktop's backend shows the window as a dialog (in front of its parent
// window, else centred on the screen with the pointer); on the simulated desktop nobody would
// answer, so callers there keep to their scripted answers.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/geometry.h"

namespace platform {

class View;
class Window;

struct AlertContent {
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;  // first is the default button; none: one "OK" button
  bool showsSuppressionButton = false;
  std::string suppressionTitle = "Do not show this message again";
  // The button Escape and the close button answer: the one with this title, else the last.
  std::string cancelTitle = "Cancel";
  // Shown under the texts at its own size (its frame's origin is ignored); the dialog grows to
  // hold it. None: nothing there.
  std::shared_ptr<View> accessoryView = nullptr;
};

struct AlertChoice {
  int buttonIndex = 0;
  bool suppressed = false;  // the suppression check box was on
  friend bool operator==(const AlertChoice&, const AlertChoice&) = default;
};

class AlertDialog {
 public:
  // parent: the window the alert is about (it must outlive the dialog's showing); none: the
  // alert stands alone.
  explicit AlertDialog(AlertContent content, Window* parent = nullptr);
  ~AlertDialog();
  AlertDialog(const AlertDialog&) = delete;
  AlertDialog& operator=(const AlertDialog&) = delete;

  // Shows the dialog without waiting: centred over its parent, else on the screen with the pointer.
  void show();
  // The answer, once the user gave one (the window is gone then).
  const std::optional<AlertChoice>& choice() const { return choice_; }
  // Shows the dialog and serves the main loop until it is answered. A wait that ends otherwise
  // (the program was asked to stop) answers the cancel button.
  AlertChoice runModal();

  Window& window();
  const AlertContent& content() const { return content_; }
  int cancelButtonIndex() const;
  // Where the user clicks, in the window's base space (y up from its bottom edge).
  Rect buttonFrame(int index) const;
  Rect suppressionFrame() const;
  // Where the accessory view lies in the window's base space; null without one.
  Rect accessoryFrame() const;

  // The user's answer (a button, a key or the close button); the first one holds.
  void answer(int buttonIndex);

 private:
  class DialogWindow;
  class Delegate;
  AlertContent content_;
  Window* parent_;
  std::unique_ptr<DialogWindow> window_;
  std::unique_ptr<Delegate> delegate_;
  std::optional<AlertChoice> choice_;
  std::vector<Rect> buttonFrames_;
  Rect suppressionFrame_;
  Rect accessoryFrame_ = Rect::null();
  bool suppressed_ = false;
};

}  // namespace platform
