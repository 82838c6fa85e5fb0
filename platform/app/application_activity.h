#pragma once
// The application object's activation notices: the application is about to become active, or
// has resigned being active. They are posted on the default notification centre (on the posting
// thread, the main thread in the program); observers register for the names below.

namespace platform {

inline constexpr const char* kApplicationWillBecomeActiveNotification = "NSApplicationWillBecomeActiveNotification";
inline constexpr const char* kApplicationDidResignActiveNotification = "NSApplicationDidResignActiveNotification";

class ApplicationActivity {
 public:
  ApplicationActivity() = delete;
  // Post the notices (the desktop and the shell call these as the application's state changes).
  static void postWillBecomeActive();
  static void postDidResignActive();
  // The sender every notice carries: the application object's identity.
  static const void* sender();
};

}  // namespace platform
