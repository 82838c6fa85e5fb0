// An app secret with a transmission target token and a real Beacon endpoint: the collector keeps
// its placeholder address under ".invalid", so its channels hold their logs and no request for
// that address is ever made (no name is looked up), while the Beacon channels send.
#include <mutex>
#include <string>
#include <vector>

#include "Beacon/BCBeacon.h"
#include "Beacon/Internals/Channel/BCChannelUnitDefault.h"
#include "Beacon/Internals/Context/BCSessionContext.h"
#include "Beacon/Internals/Context/BCUserIdContext.h"
#include "Beacon/tests/store_test_support.h"
#include "BeaconAnalytics/BCAnalytics.h"
#include "platform/net/testing/loopback_http_server.h"
#include "platform/net/url_parts.h"
#include "platform/net/url_session.h"
#include "platform/settings/settings.h"

namespace {

class CollectorHoldTest : public BCTelemetryDirectoryFixture {
 protected:
  void SetUp() override {
    BCTelemetryDirectoryFixture::SetUp();
    platform::Settings::setStandard(std::make_shared<platform::Settings>(root_.path() / "settings"));
    reset();
    // Every request any session is asked to start is seen here; one for another host than the
    // loopback server fails at once, so even a faulty run sends nothing off the machine.
    platform::setUrlRequestGate([this](const platform::UrlRequest& request) -> std::optional<platform::Error> {
      const auto parts = platform::parseUrl(request.url);
      const std::string host = parts ? parts->host : request.url;
      {
        std::lock_guard<std::mutex> lock(hostsMutex_);
        hosts_.push_back(host);
      }
      if (host == "127.0.0.1") return std::nullopt;
      return platform::Error(platform::kURLErrorDomain, platform::url_error::kCannotFindHost,
                             "the test refuses the host " + host);
    });
  }
  void TearDown() override {
    platform::setUrlRequestGate(nullptr);
    reset();
    platform::Settings::setStandard(nullptr);
    BCTelemetryDirectoryFixture::TearDown();
  }
  static void reset() {
    BCBeacon::resetSharedInstance();
    BCAnalytics::resetSharedInstance();
    BCSessionContext::resetSharedInstance();
    BCUserIdContext::resetSharedInstance();
  }
  std::vector<std::string> hosts() {
    std::lock_guard<std::mutex> lock(hostsMutex_);
    return hosts_;
  }

 private:
  std::mutex hostsMutex_;
  std::vector<std::string> hosts_;
};

}  // namespace

TEST_F(CollectorHoldTest, ATargetTokenSecretWithALoopbackBeaconUrlAsksForNoPlaceholderHost) {
  platform::testing::LoopbackHttpServer server;
  server.start();
  auto beacon = BCBeacon::sharedInstance();
  beacon->setLogUrl(server.baseUrl());
  BCBeacon::start(std::string("appsecret=hold-secret;target=holdkey-token"), {BCAnalytics::serviceClass()});
  BCAnalytics::trackEvent("Saved");  // to the default target only: a common-schema log for the collector

  // Sends what every channel that may send holds, and waits for the replies.
  EXPECT_TRUE(beacon->flushBeforeExit(std::chrono::seconds(10)));
  server.stop();

  EXPECT_GE(server.requestCount(), 1u) << "the Beacon channels sent nothing";
  for (const auto& request : server.requests()) EXPECT_EQ(request.path, "/logs");
  const auto asked = hosts();
  EXPECT_FALSE(asked.empty());
  for (const auto& host : asked) EXPECT_EQ(host, "127.0.0.1") << "a request was made for " << host;

  // The collector's log is kept for an endpoint to come.
  EXPECT_FALSE(beacon->isHoldingForEndpoint());
  EXPECT_TRUE(beacon->isHoldingCollectorChannels());
  auto group = beacon->channelGroup();
  std::shared_ptr<BCChannelUnitDefault> mirror;
  for (const auto& unit : group->channels())
    if (unit->configuration()->groupId() == "Analytics/one") mirror = unit;
  ASSERT_NE(mirror, nullptr);
  bool paused = false;
  std::uint64_t waiting = 0;
  group->logsDispatchQueue()->sync([&] {
    paused = mirror->paused();
    waiting = mirror->itemsCount();
  });
  EXPECT_TRUE(paused);
  EXPECT_EQ(waiting, 1u);
}
