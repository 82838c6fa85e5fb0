/*
 * Keeps a process-wide weak list of observers, each holding a pid, a callback, its
 * element-notification registrations and a scheduled flag. AXObserverCreate adds to the list and
 * the add and remove functions edit registrations. AXPostNotification walks the list and queues
 * the callback on the main queue for each scheduled observer of the element's pid whose
 * registration covers the element. The queued task checks again before calling, so dropping,
 * unscheduling or unregistering an observer between the post and its delivery stops that delivery.
 */
#include "platform/desktop/ax_observer.h"

#include <algorithm>
#include <vector>

#include "platform/desktop/desktop.h"
#include "platform/exec/executor.h"

namespace platform {

class AXObserver {
 public:
  struct Registration {
    AXUIElement element;
    std::string notification;
    void* refcon;
  };
  AXObserver(pid_t pid, AXObserverCallback cb) : pid(pid), callback(std::move(cb)) {}
  pid_t pid;
  AXObserverCallback callback;
  std::vector<Registration> registrations;
  bool scheduled = false;
};

namespace {
// Every observer made, held weakly: an observer its owner dropped is told nothing more.
std::vector<std::weak_ptr<AXObserver>>& allObservers() {
  // Expired entries are pruned only when a new observer is created.
  static std::vector<std::weak_ptr<AXObserver>> observers;
  return observers;
}

// Matching is by exact element equality, except that an application registration also covers the
// windows of the same pid on the same desktop.
bool covers(const AXUIElement& registered, const AXUIElement& element) {
  if (registered == element) return true;
  // The application element stands for every window of its process.
  return registered.kind() == AXUIElement::Kind::Application && registered.pid() == element.pid() &&
         element.kind() == AXUIElement::Kind::Window && registered.desktop() == element.desktop();
}
}  // namespace

AXError AXObserverCreate(pid_t pid, AXObserverCallback callback, AXObserverRef& out) {
  auto d = Desktop::current();
  // The checks run in this order, so a missing callback fails as IllegalArgument even without a
  // desktop; out is set only on success.
  if (!callback) return kAXErrorIllegalArgument;
  if (!d || !d->input().isProcessTrusted()) return kAXErrorAPIDisabled;
  if (!d->workspace().runningApplicationWithProcessIdentifier(pid)) return kAXErrorInvalidUIElement;
  out = std::make_shared<AXObserver>(pid, std::move(callback));
  auto& all = allObservers();
  all.erase(std::remove_if(all.begin(), all.end(), [](const auto& w) { return w.expired(); }), all.end());
  all.push_back(out);
  return kAXErrorSuccess;
}

AXError AXObserverAddNotification(const AXObserverRef& observer, const AXUIElement& element,
                                  const std::string& notification, void* refcon) {
  if (!observer || notification.empty()) return kAXErrorIllegalArgument;
  pid_t pid = 0;
  const AXError err = AXUIElementGetPid(element, pid);
  if (err != kAXErrorSuccess) return err;
  if (pid != observer->pid) return kAXErrorIllegalArgument;
  for (const auto& r : observer->registrations)
    if (r.element == element && r.notification == notification) return kAXErrorFailure;  // already observed
  observer->registrations.push_back({element, notification, refcon});
  return kAXErrorSuccess;
}

AXError AXObserverRemoveNotification(const AXObserverRef& observer, const AXUIElement& element,
                                     const std::string& notification) {
  if (!observer) return kAXErrorIllegalArgument;
  auto& regs = observer->registrations;
  auto it = std::find_if(regs.begin(), regs.end(), [&](const AXObserver::Registration& r) {
    return r.element == element && r.notification == notification;
  });
  if (it == regs.end()) return kAXErrorFailure;
  regs.erase(it);
  return kAXErrorSuccess;
}

void AXObserverScheduleOnMainRunLoop(const AXObserverRef& observer, bool scheduled) {
  if (observer) observer->scheduled = scheduled;
}

size_t AXObserverRegistrationCount(const AXObserverRef& observer) {
  return observer ? observer->registrations.size() : 0;
}

void AXPostNotification(const AXUIElement& element, const std::string& notification) {
  for (const auto& weak : allObservers()) {
    auto observer = weak.lock();
    if (!observer || !observer->scheduled || observer->pid != element.pid()) continue;
    for (const auto& r : observer->registrations) {
      if (r.notification != notification || !covers(r.element, element)) continue;
      // Each matching registration queues its own task, so an application registration and a
      // window registration for one notification both fire. The observer is captured weakly, so a
      // pending task never keeps it alive.
      std::weak_ptr<AXObserver> target = observer;
      void* refcon = r.refcon;
      AXUIElement registered = r.element;
      Executor::shared().mainQueue()->async([target, element, notification, refcon, registered] {
        auto o = target.lock();
        if (!o || !o->scheduled) return;
        // Still registered when the main queue gets to it?
        const bool live = std::any_of(o->registrations.begin(), o->registrations.end(), [&](const auto& reg) {
          return reg.element == registered && reg.notification == notification;
        });
        // The callback receives the element posted about, which for an application registration is
        // the window, not the registered element.
        if (live) o->callback(o, element, notification, refcon);
      });
    }
  }
}

}  // namespace platform
