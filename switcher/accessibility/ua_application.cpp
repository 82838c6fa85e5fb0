/*
 * Gives an application's accessibility element a view of its windows, of its running-application
 * counterpart, and of notification observing. One observer per application is created on the first
 * observation and scheduled on the main run loop. observations_ groups the registered
 * notifications by element and owns their handler records, which the observer receives as its
 * context pointer. The observer is torn down when the last element is unobserved or the object is
 * destroyed.
 */
#include "switcher/accessibility/ua_application.h"

#include <algorithm>

#include "switcher/accessibility/ua_window.h"

using namespace platform;

UAApplication::~UAApplication() {
  // Without an observer nothing was registered. Otherwise the observer is taken off the run loop
  // and every notification still recorded is removed.
  if (!observer_) return;
  AXObserverScheduleOnMainRunLoop(observer_, false);
  for (const auto& o : observations_)
    for (const auto& obs : o.observations) AXObserverRemoveNotification(observer_, o.element, obs->notification);
}

std::shared_ptr<UAApplication> UAApplication::applicationWithRunningApplication(const RunningApplicationRef& app) {
  if (!app) return nullptr;
  return std::make_shared<UAApplication>(AXUIElementCreateApplication(app->processIdentifier()));
}

std::vector<std::shared_ptr<UAApplication>> UAApplication::runningApplications() {
  std::vector<std::shared_ptr<UAApplication>> out;
  // Empty when the process lacks accessibility trust or there is no current desktop; otherwise
  // there is one wrapper per running application.
  if (!UAUniversalAccessHelper::isAccessibilityTrusted()) return out;
  auto d = Desktop::current();
  if (!d) return out;
  for (const auto& app : d->workspace().runningApplications()) out.push_back(applicationWithRunningApplication(app));
  return out;
}

bool UAApplication::observeNotification(const std::string& notification, const UAAccessibilityElement& element,
                                        std::function<void(const std::shared_ptr<UAWindow>&)> handler) {
  if (!observer_) {
    AXObserverRef observer;
    const AXError err = AXObserverCreate(
        processIdentifier(),
        [](const AXObserverRef&, const AXUIElement& notified, const std::string&, void* refcon) {
          // The context pointer is the observation record registered below, which observations_
          // keeps alive while it is registered. The notified element is handed to the handler
          // wrapped as a window.
          auto* observation = static_cast<UAApplicationObservation*>(refcon);
          if (observation->handler) observation->handler(std::make_shared<UAWindow>(notified));
        },
        observer);
    if (err != kAXErrorSuccess) return false;
    AXObserverScheduleOnMainRunLoop(observer, true);
    observer_ = observer;
  }
  auto observation =
      std::make_shared<UAApplicationObservation>(UAApplicationObservation{notification, std::move(handler)});
  if (AXObserverAddNotification(observer_, element.axElementRef(), notification, observation.get()) != kAXErrorSuccess)
    return false;
  auto it = std::find_if(observations_.begin(), observations_.end(),
                         [&](const Observed& o) { return o.element == element.axElementRef(); });
  // Observations on the same element share one entry, so unobserving that element later removes
  // all of them at once.
  if (it == observations_.end()) it = observations_.insert(observations_.end(), Observed{element.axElementRef(), {}});
  it->observations.push_back(std::move(observation));
  return true;
}

// The notification name is not used: every notification on the element is removed. Once no element
// is observed, the observer is released, and the next observeNotification() creates it again.
void UAApplication::unobserveNotification(const std::string&, const UAAccessibilityElement& element) {
  auto it = std::find_if(observations_.begin(), observations_.end(),
                         [&](const Observed& o) { return o.element == element.axElementRef(); });
  if (it == observations_.end()) return;
  for (const auto& obs : it->observations) AXObserverRemoveNotification(observer_, it->element, obs->notification);
  observations_.erase(it);
  if (observations_.empty() && observer_) {
    AXObserverScheduleOnMainRunLoop(observer_, false);
    observer_.reset();
  }
}

const std::vector<std::shared_ptr<UAWindow>>& UAApplication::windows() {
  // Filled on the first call only, and later calls return the same list. Values that are not
  // elements are left out.
  if (!cached_) {
    cached_.emplace();
    for (const auto& v : arrayForKey("AXWindows").value_or(std::vector<AXValue>{}))
      if (v.type == AXValue::Type::Element) cached_->push_back(std::make_shared<UAWindow>(v.element));
  }
  return *cached_;
}

std::vector<std::shared_ptr<UAWindow>> UAApplication::visibleWindows() {
  std::vector<std::shared_ptr<UAWindow>> out;
  // A hidden application has no visible windows. Otherwise, minimized windows and those that are
  // not normal are dropped.
  if (isHidden()) return out;
  for (const auto& w : windows())
    if (!w->isWindowMinimized() && w->isNormalWindow()) out.push_back(w);
  return out;
}

RunningApplicationRef UAApplication::runningApplication() const {
  auto d = Desktop::current();
  // Looked up by process id on each call; none without a current desktop.
  return d ? d->workspace().runningApplicationWithProcessIdentifier(processIdentifier()) : nullptr;
}

bool UAApplication::hide() const {
  auto app = runningApplication();
  // False when no running application matches, as in unhide, kill and kill9.
  return app && app->hide();
}
bool UAApplication::unhide() const {
  auto app = runningApplication();
  return app && app->unhide();
}
bool UAApplication::kill() const {
  auto app = runningApplication();
  return app && app->terminate();
}
bool UAApplication::kill9() const {
  auto app = runningApplication();
  return app && app->forceTerminate();
}
