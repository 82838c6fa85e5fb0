#include "shell/update_checker.h"

#include <cctype>
#include <memory>

#include "platform/app/app_identity.h"
#include "platform/app/localization.h"
#include "platform/desktop/web_page.h"
#include "platform/exec/executor.h"
#include "platform/net/url_parts.h"
#include "platform/net/url_session.h"
#include "shell/alert.h"

namespace {

std::unique_ptr<UpdateChecker>& shared() {
  static std::unique_ptr<UpdateChecker> updater;
  return updater;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string decodeEntities(std::string s) {
  static const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities)
    for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, std::string(from).size(), to);
  return s;
}

// The text of the first <tag>...</tag> inside [from, to); empty when absent.
std::string element(const std::string& text, size_t from, size_t to, const std::string& tag) {
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  const size_t b = text.find(open, from);
  if (b == std::string::npos || b >= to) return {};
  const size_t e = text.find(close, b);
  if (e == std::string::npos || e > to) return {};
  return decodeEntities(trim(text.substr(b + open.size(), e - b - open.size())));
}

bool isVersionText(const std::string& v) {
  if (v.empty() || v.size() > 32 || !std::isdigit(static_cast<unsigned char>(v[0]))) return false;
  for (char c : v)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  return true;
}

}  // namespace

std::optional<FeedItem> newestFeedItem(const std::string& feed) {
  std::optional<FeedItem> best;
  for (size_t at = 0; (at = feed.find("<item>", at)) != std::string::npos;) {
    const size_t end = feed.find("</item>", at);
    if (end == std::string::npos) break;
    FeedItem item{element(feed, at, end, "title"), element(feed, at, end, "version"), element(feed, at, end, "link")};
    if (isVersionText(item.version) && (!best || compareVersions(item.version, best->version) > 0)) best = item;
    at = end;
  }
  return best;
}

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

UpdateChecker::~UpdateChecker() {
  *alive_ = false;
  if (session_) session_->invalidateAndCancel();
}

void UpdateChecker::checkForUpdatesInBackground() { check(false); }
void UpdateChecker::checkForUpdates() { check(true); }

void UpdateChecker::check(bool interactive) {
  checks_.push_back(interactive);
  const auto parts = platform::parseUrl(feedURL_);
  if (!parts || (parts->scheme != "https" && parts->scheme != "http") || isReservedFeedHost(feedURL_)) {
    Outcome none;
    none.interactive = interactive;
    none.error = "no update feed is configured";
    finish(none);
    return;
  }
  if (!session_) {
    platform::UrlSessionConfiguration config;
    config.timeoutInterval = std::chrono::seconds(30);
    config.delegateQueue = [](std::function<void()> work) {
      platform::Executor::shared().mainQueue()->async(std::move(work));
    };
    session_ = std::make_unique<platform::UrlSession>(config);
  }
  platform::UrlRequest request;
  request.url = feedURL_;
  std::weak_ptr<bool> alive = alive_;
  auto task = session_->dataTask(request, [this, alive, interactive](std::optional<platform::HttpResponse> response,
                                                                     std::string data,
                                                                     std::optional<platform::Error> error) {
    if (!alive.lock() || !*alive.lock()) return;
    Outcome outcome;
    outcome.interactive = interactive;
    if (error || !response) {
      outcome.kind = Outcome::Kind::Failed;
      outcome.error = error ? error->description : "no response";
    } else if (response->statusCode != 200) {
      outcome.kind = Outcome::Kind::Failed;
      outcome.error = "the feed answered with status " + std::to_string(response->statusCode);
    } else if (data.size() > (1u << 20)) {
      outcome.kind = Outcome::Kind::Failed;
      outcome.error = "the feed is too large";
    } else if (auto newest = newestFeedItem(data)) {
      outcome.version = newest->version;
      outcome.link = newest->link;
      outcome.kind = compareVersions(newest->version, currentVersion_) > 0 ? Outcome::Kind::NewVersion
                                                                            : Outcome::Kind::UpToDate;
    } else {
      outcome.kind = Outcome::Kind::Failed;
      outcome.error = "the feed lists no version";
    }
    finish(outcome);
  });
  task->resume();
}

void UpdateChecker::finish(Outcome outcome) {
  using K = Outcome::Kind;
  if (outcome.kind == K::NewVersion) {
    Alert alert{platform::localized("A new version of Kestrix is available!"),
                platform::localized("Kestrix ") + outcome.version + platform::localized(" is out; you have ") +
                    currentVersion_ + ".",
                {platform::localized("Show the Release Page"), platform::localized("Remind Me Later")}};
    if (runModal(alert).buttonIndex == 0) platform::openWebPage(outcome.link);
  } else if (outcome.interactive) {
    Alert alert;
    if (outcome.kind == K::UpToDate) {
      alert.messageText = platform::localized("You're up-to-date!");
      alert.informativeText = platform::localized("Kestrix ") + currentVersion_ +
                              platform::localized(" is currently the newest version available.");
    } else {
      alert.messageText = platform::localized("Update Error!");
      alert.informativeText = outcome.error;
    }
    alert.buttons = {platform::localized("OK")};
    runModal(alert);
  }
  last_ = outcome;
  if (handler_) handler_(outcome);
}
