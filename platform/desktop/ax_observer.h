#pragma once
// Accessibility observers: a process asks to be told of notifications ("AXWindowMoved",
// "AXWindowMiniaturized", ...) of one element of another process, or of any of its windows when
// the element is the application. The backend posts a notification when it changes a window;
// an observer whose run-loop source is scheduled gets it later on the main queue, never inside
// the change. Main thread only.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/desktop/accessibility.h"

namespace platform {

inline constexpr const char* kAXWindowMovedNotification = "AXWindowMoved";
inline constexpr const char* kAXWindowResizedNotification = "AXWindowResized";
inline constexpr const char* kAXWindowMiniaturizedNotification = "AXWindowMiniaturized";
inline constexpr const char* kAXWindowDeminiaturizedNotification = "AXWindowDeminiaturized";
inline constexpr const char* kAXMainWindowChangedNotification = "AXMainWindowChanged";

class AXObserver;
using AXObserverRef = std::shared_ptr<AXObserver>;
// The observer, the element the notification is about, the notification, the registration's refcon.
using AXObserverCallback =
    std::function<void(const AXObserverRef&, const AXUIElement&, const std::string&, void* refcon)>;

AXError AXObserverCreate(pid_t pid, AXObserverCallback callback, AXObserverRef& out);
AXError AXObserverAddNotification(const AXObserverRef& observer, const AXUIElement& element,
                                  const std::string& notification, void* refcon);
AXError AXObserverRemoveNotification(const AXObserverRef& observer, const AXUIElement& element,
                                     const std::string& notification);
// Adding and removing the observer's run-loop source on the main run loop: only a scheduled
// observer is told anything.
void AXObserverScheduleOnMainRunLoop(const AXObserverRef& observer, bool scheduled);
// Registrations the observer holds.
size_t AXObserverRegistrationCount(const AXObserverRef& observer);

// The backend's side: something happened to the element.
void AXPostNotification(const AXUIElement& element, const std::string& notification);

}  // namespace platform
