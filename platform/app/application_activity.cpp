/*
 * Posts the two activation notices on the default notification centre, each with the same sender.
 */
#include "platform/app/application_activity.h"

#include "platform/notify/notification_center.h"

namespace platform {

const void* ApplicationActivity::sender() {
  // A function-local static's address stays fixed for the process, so every notice carries one
  // comparable sender; the byte itself is never read.
  static const char application = 0;
  return &application;
}

void ApplicationActivity::postWillBecomeActive() {
  NotificationCenter::defaultCenter().post(kApplicationWillBecomeActiveNotification, sender());
}

void ApplicationActivity::postDidResignActive() {
  NotificationCenter::defaultCenter().post(kApplicationDidResignActiveNotification, sender());
}

}  // namespace platform
