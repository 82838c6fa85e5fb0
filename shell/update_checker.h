#pragma once
// The update checker: reads the update feed over HTTP(S), compares the newest version it lists
// with ours and announces a newer one. Nothing is ever downloaded or installed: the
// announcement offers the version's web page.
//
// The feed is a small XML document of <item> elements, each with a <version> and a <link>:
//   <feed><item><title>Kestrix 1.2</title><version>1.2.0</version>
//   <link>https://.../kestrix-1.2.0</link></item></feed>
// A feed under the reserved ".invalid" domain (the built-in default) is never fetched.
// Main thread only: the feed is read on a queue of its own, and outcomes arrive on the main
// queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/result.h"

namespace platform {
class Queue;
class UrlSession;
}  // namespace platform

struct FeedItem {
  std::string title;
  std::string version;
  std::string link;
};
// The item with the highest version, none when the feed lists no usable item; an error that says
// which when the feed is not well-formed XML or declares a document type.
platform::Result<std::optional<FeedItem>> readFeed(const std::string& feedText);
std::optional<FeedItem> newestFeedItem(const std::string& feedText);
// The most bytes a feed may have; a longer reply is cancelled as it arrives.
inline constexpr size_t kMaxFeedBytes = 1u << 20;
// Dotted numeric comparison ("1.10" > "1.9"; missing parts count as 0): -1, 0 or 1.
int compareVersions(const std::string& a, const std::string& b);
// True for an address whose host lies under the reserved ".invalid" domain.
bool isReservedFeedHost(const std::string& url);

class UpdateChecker {
 public:
  struct Outcome {
    enum class Kind { NewVersion, UpToDate, NoFeed, Failed };
    Kind kind = Kind::NoFeed;
    bool interactive = false;
    std::string version;  // the feed's newest version
    std::string link;
    std::string error;
  };

  static UpdateChecker& sharedUpdater();
  static void resetSharedUpdater();
  UpdateChecker();
  ~UpdateChecker();

  void setFeedURL(std::string url) { feedURL_ = std::move(url); }
  const std::string& feedURL() const { return feedURL_; }
  void setAutomaticallyChecksForUpdates(bool on) { automatic_ = on; }
  bool automaticallyChecksForUpdates() const { return automatic_; }
  // Our own version (the application's by default).
  void setCurrentVersion(std::string v) { currentVersion_ = std::move(v); }

  // The one-at-a-time name of the alerts that show outcomes (Alert::oneAtATime).
  static constexpr const char* kAlertName = "update";

  // One check and one alert at a time: a check asked for while one runs joins it (an interactive
  // one has the running check's outcome shown), and one asked for while an outcome's alert waits
  // for its answer (or for its turn behind another alert) brings that alert to the front; neither
  // sends a request of its own.
  // A silent check: only a newer version is announced.
  void checkForUpdatesInBackground();
  // An interactive check: the outcome is always shown.
  void checkForUpdates();
  // A check's request is on its way.
  bool checking() const { return checking_; }

  // Every check started, in order: true for an interactive one.
  const std::vector<bool>& checksStarted() const { return checks_; }
  const std::optional<Outcome>& lastOutcome() const { return last_; }
  // Called on the main thread with each outcome (after it was announced: once its alert, if any,
  // was answered).
  void setOutcomeHandler(std::function<void(const Outcome&)> handler) { handler_ = std::move(handler); }

 private:
  void check(bool interactive);
  // Shows the outcome's alert, if it has one, in its turn; then announced().
  void finish(Outcome outcome);
  void announced(const Outcome& outcome);
  std::string feedURL_;
  bool automatic_ = false;
  std::string currentVersion_;
  std::vector<bool> checks_;
  bool checking_ = false;
  bool checkingInteractive_ = false;  // the running check's outcome is shown whatever it is
  std::optional<Outcome> last_;
  std::function<void(const Outcome&)> handler_;
  std::unique_ptr<platform::UrlSession> session_;
  std::shared_ptr<platform::Queue> feedQueue_;  // where replies arrive and feeds are read
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
