/*
 * Checks a remote feed for a newer version and reports what it found. check() validates the feed
 * address and sends one request through a session built on first use, whose replies arrive on a
 * serial queue where the feed is read and compared. The outcome is then posted to the main queue,
 * where finish() picks an alert or none, and announced() records the outcome and calls the handler
 * once any alert has been answered. The checking_ and checkingInteractive_ flags merge overlapping
 * checks, and the shared alive_ flag lets queued work see that the checker is gone.
 */
#include "shell/update_checker.h"

#include <cctype>
#include <memory>

#include "platform/app/app_identity.h"
#include "platform/app/localization.h"
#include "platform/desktop/web_page.h"
#include "platform/exec/executor.h"
#include "platform/net/url_parts.h"
#include "platform/net/url_session.h"
#include "shell/common/alert.h"

namespace {

// Kept in a function-local static so that sharedUpdater() can create it lazily and
// resetSharedUpdater() can destroy it, letting the next call make a fresh one.
std::unique_ptr<UpdateChecker>& shared() {
  static std::unique_ptr<UpdateChecker> updater;
  return updater;
}

}  // namespace

// Compares dot-separated numeric parts from left to right and reads an absent part as 0. For
// "1.10" against "1.9", the 1s are equal and then 10 beats 9, giving 1. For "1.2" against "1.2.0",
// the first string is used up after two equal parts, so its 0 meets the other's 0 and the result
// is 0.
int compareVersions(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    unsigned long long x = 0, y = 0;
    while (i < a.size() && a[i] != '.') x = x * 10 + static_cast<unsigned>(a[i++] - '0');
    while (j < b.size() && b[j] != '.') y = y * 10 + static_cast<unsigned>(b[j++] - '0');
    if (x != y) return x < y ? -1 : 1;
    if (i < a.size()) ++i;
    if (j < b.size()) ++j;
  }
  return 0;
}

// Lowercases the host and drops trailing dots before matching, so "Feeds.Example.INVALID." becomes
// "feeds.example.invalid" and counts as reserved. An address that does not parse counts as not
// reserved.
bool isReservedFeedHost(const std::string& url) {
  auto parts = platform::parseUrl(url);
  if (!parts) return false;
  std::string host = parts->host;
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host == "invalid" || (host.size() > 8 && host.compare(host.size() - 8, 8, ".invalid") == 0);
}

UpdateChecker& UpdateChecker::sharedUpdater() {
  if (!shared()) shared() = std::make_unique<UpdateChecker>();
  return *shared();
}

void UpdateChecker::resetSharedUpdater() { shared().reset(); }

UpdateChecker::UpdateChecker() : currentVersion_(platform::AppIdentity::main().version) {}

// Clearing the flag makes every main-queue block still pending from a reply or an alert return
// without touching this object. Cancelling the session stops any request in flight.
UpdateChecker::~UpdateChecker() {
  *alive_ = false;
  if (session_) session_->invalidateAndCancel();
}

void UpdateChecker::checkForUpdatesInBackground() { check(false); }
void UpdateChecker::checkForUpdates() { check(true); }

void UpdateChecker::check(bool interactive) {
  // A check asked for while one runs sends nothing and is not recorded in checks_. It only
  // upgrades the running check to interactive, so that check's outcome is shown even if it began
  // silently.
  if (checking_) {
    checkingInteractive_ = checkingInteractive_ || interactive;
    return;
  }
  if (bringWaitingAlertToFront(kAlertName)) return;
  // Recorded before the feed address is validated, so a check that fails for want of a feed still
  // appears in checksStarted().
  checks_.push_back(interactive);
  const auto parts = platform::parseUrl(feedURL_);
  // Without an http or https address outside the reserved domain, no request is made. The outcome
  // keeps its default kind, NoFeed, and goes straight to finish(), which shows the error only for
  // an interactive check.
  if (!parts || (parts->scheme != "https" && parts->scheme != "http") || isReservedFeedHost(feedURL_)) {
    Outcome none;
    none.interactive = interactive;
    none.error = "no update feed is configured";
    finish(none);
    return;
  }
  if (!session_) {
    // Replies arrive, and feeds are read, off the main thread: however a feed is made, the main
    // run loop (keys, hot keys, termination signals) never waits for it.
    feedQueue_ = platform::Executor::shared().makeSerialQueue("kestrix.update-feed");
    platform::UrlSessionConfiguration config;
    config.timeoutInterval = std::chrono::seconds(30);
    config.delegateQueue = [queue = feedQueue_](std::function<void()> work) { queue->async(std::move(work)); };
    session_ = std::make_unique<platform::UrlSession>(config);
  }
  platform::UrlRequest request;
  request.url = feedURL_;
  request.maxResponseBytes = kMaxFeedBytes;
  std::weak_ptr<bool> alive = alive_;
  // Copied so that the reply handler, which runs on the feed queue, compares against a fixed value
  // instead of reading the member.
  const std::string currentVersion = currentVersion_;
  checking_ = true;
  checkingInteractive_ = interactive;
  auto task = session_->dataTask(
      request, [this, alive, currentVersion](std::optional<platform::HttpResponse> response, std::string data,
                                             std::optional<platform::Error> error) {
        Outcome outcome;
        if (error || !response) {
          outcome.kind = Outcome::Kind::Failed;
          outcome.error = error ? error->description : "no response";
        } else if (response->statusCode != 200) {
          outcome.kind = Outcome::Kind::Failed;
          outcome.error = "the feed answered with status " + std::to_string(response->statusCode);
        } else if (auto reading = readFeed(data); !reading) {
          outcome.kind = Outcome::Kind::Failed;
          outcome.error = reading.errorMessage();
        } else if (const auto& newest = *reading) {
          outcome.version = newest->version;
          outcome.link = newest->link;
          // Only a strictly higher version counts as new: with a current version of 1.2, a feed
          // listing 1.2.0 gives UpToDate.
          outcome.kind = compareVersions(newest->version, currentVersion) > 0 ? Outcome::Kind::NewVersion
                                                                              : Outcome::Kind::UpToDate;
        } else {
          outcome.kind = Outcome::Kind::Failed;
          outcome.error = "the feed lists no version";
        }
        platform::Executor::shared().mainQueue()->async([this, alive, outcome = std::move(outcome)] {
          if (auto living = alive.lock(); !living || !*living) return;
          checking_ = false;
          Outcome shown = outcome;
          // Read when the outcome is delivered rather than when the check started, so an
          // interactive check that joined during the request decides whether the outcome is shown.
          shown.interactive = checkingInteractive_;
          finish(std::move(shown));
        });
      });
  task->resume();
}

void UpdateChecker::finish(Outcome outcome) {
  using K = Outcome::Kind;
  Alert alert;
  // A new version is always shown. Other outcomes are shown only for an interactive check; a
  // silent check's other outcomes skip the alert and are announced at once.
  if (outcome.kind == K::NewVersion) {
    alert = Alert{platform::localized("A new version of Kestrix is available!"),
                  platform::localized("Kestrix ") + outcome.version + platform::localized(" is out; you have ") +
                      currentVersion_ + ".",
                  {platform::localized("Show the Release Page"), platform::localized("Remind Me Later")}};
    // The background check's alert comes while the user works elsewhere: it must not take the keys.
    alert.unasked = !outcome.interactive;
  } else if (outcome.interactive) {
    if (outcome.kind == K::UpToDate) {
      alert.messageText = platform::localized("You're up-to-date!");
      alert.informativeText = platform::localized("Kestrix ") + currentVersion_ +
                              platform::localized(" is currently the newest version available.");
    } else {
      alert.messageText = platform::localized("Update Error!");
      alert.informativeText = alertSentence(outcome.error);
    }
    alert.buttons = {platform::localized("OK")};
  } else {
    announced(outcome);
    return;
  }
  alert.oneAtATime = kAlertName;
  // The outcome arrives whenever the feed answers, perhaps while another alert waits for its answer
  // (one the launch found): it comes up in its turn, never over that one.
  std::weak_ptr<bool> alive = alive_;
  runModalInTurn(std::move(alert), [this, alive, outcome](AlertAnswer answer) {
    if (auto living = alive.lock(); !living || !*living) return;
    // Button 0 is the release-page button. Either answer then announces the outcome, so
    // lastOutcome() and the handler only see it after the alert has been answered.
    if (outcome.kind == K::NewVersion && answer.buttonIndex == 0) platform::openWebPage(outcome.link);
    announced(outcome);
  });
}

void UpdateChecker::announced(const Outcome& outcome) {
  last_ = outcome;
  if (handler_) handler_(outcome);
}
