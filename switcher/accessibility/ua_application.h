#pragma once
// The accessibility element of an application: its windows (cached until dropped), its hidden
// state, hiding and terminating it, and observers of its elements' notifications, told on the
// main queue. Main thread only.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/ax_observer.h"
#include "platform/desktop/desktop.h"
#include "switcher/accessibility/ua_accessibility_element.h"

class UAWindow;

struct UAApplicationObservation {
  std::string notification;
  std::function<void(const std::shared_ptr<UAWindow>&)> handler;
};

class UAApplication : public UAAccessibilityElement {
 public:
  using UAAccessibilityElement::UAAccessibilityElement;
  ~UAApplication() override;

  static std::shared_ptr<UAApplication> applicationWithRunningApplication(const platform::RunningApplicationRef& app);
  // None (empty) when the process is not trusted for accessibility.
  static std::vector<std::shared_ptr<UAApplication>> runningApplications();

  // Tells the handler, on the main queue, of each such notification of the element. False, and
  // nothing recorded, when the observer cannot be made or the notification registered.
  bool observeNotification(const std::string& notification, const UAAccessibilityElement& element,
                           std::function<void(const std::shared_ptr<UAWindow>&)> handler);
  // Removes every observation of the element (whatever the notification).
  void unobserveNotification(const std::string& notification, const UAAccessibilityElement& element);
  size_t observedElementCount() const { return observations_.size(); }

  const std::vector<std::shared_ptr<UAWindow>>& windows();
  std::vector<std::shared_ptr<UAWindow>> visibleWindows();
  void dropWindowsCache() { cached_.reset(); }

  std::optional<std::string> title() const { return stringForKey("AXTitle"); }
  bool isHidden() const { return numberForKey("AXHidden").value_or(0) != 0; }
  bool hide() const;
  bool unhide() const;
  bool kill() const;
  bool kill9() const;

 private:
  platform::RunningApplicationRef runningApplication() const;
  struct Observed {
    platform::AXUIElement element;
    std::vector<std::shared_ptr<UAApplicationObservation>> observations;
  };
  platform::AXObserverRef observer_;
  std::vector<Observed> observations_;
  std::optional<std::vector<std::shared_ptr<UAWindow>>> cached_;
};
