// End to end on the real executor: an event with all five kinds of typed properties goes through
// the SQLite log store and leaves as a POST that a loopback server receives and parses.
#include <nlohmann/json.hpp>

#include "Beacon/BCBeacon.h"
#include "Beacon/Internals/Context/BCSessionContext.h"
#include "Beacon/Internals/Context/BCUserIdContext.h"
#include "Beacon/tests/store_test_support.h"
#include "BeaconAnalytics/BCAnalytics.h"
#include "platform/net/testing/loopback_http_server.h"
#include "platform/settings/settings.h"
#include "platform/data/json.h"

namespace {

// Runs one event through the real service stack. A loopback HTTP server stands in for the log
// endpoint, the service is started against it, and an event carrying a string, an int64, a double,
// a bool and a date property is tracked and flushed. The fixture gives each test its own settings
// store inside the temporary telemetry directory. It also resets the four shared singletons before
// and after each test, so no state from one test reaches the next.
class AnalyticsEndToEndTest : public BCTelemetryDirectoryFixture {
 protected:
  void SetUp() override {
    BCTelemetryDirectoryFixture::SetUp();
    // Settings must point into the temporary directory, which the base SetUp creates, before any
    // shared instance is built and reads them.
    platform::Settings::setStandard(std::make_shared<platform::Settings>(root_.path() / "settings"));
    reset();
  }
  void TearDown() override {
    // The singletons are reset first, while the settings store they may still use is in place;
    // only then is the store cleared and the directory removed.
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
};

}  // namespace

TEST_F(AnalyticsEndToEndTest, TypedEventReachesTheServer) {
  platform::testing::LoopbackHttpServer server;
  server.start();
  // The URL is set before start so that the channel sends to the loopback server rather than to
  // its default endpoint.
  BCBeacon::sharedInstance()->setLogUrl(server.baseUrl());
  BCBeacon::start(std::string("e2e-secret"), {BCAnalytics::serviceClass()});

  auto props = std::make_shared<BCEventProperties>();
  props->setString("blue", "colour")
      .setInt64(-42, "count")
      .setDouble(2.5, "ratio")
      .setBool(true, "flag")
      .setDate(platform::Date(std::chrono::milliseconds(1'700'000'000'250)), "when");
  BCAnalytics::trackEvent("Saved", props);
  // This waits up to ten seconds for the store to drain. Once it returns true, every POST has been
  // received, so stopping the server loses nothing.
  ASSERT_TRUE(BCBeacon::sharedInstance()->flushBeforeExit(std::chrono::seconds(10)));
  server.stop();

  std::optional<nlohmann::json> event;
  for (const auto& request : server.requests()) {
    ASSERT_EQ(request.path, "/logs");
    const auto body = nlohmann::json::parse(request.body);
    // Session and other logs may share a batch, so the event is picked out by its type; a later
    // match overwrites an earlier one.
    for (const auto& log : body["logs"])
      if (log["type"] == "event") event = log;
  }
  ASSERT_TRUE(event) << "no event among " << server.requestCount() << " requests";
  EXPECT_EQ((*event)["name"], "Saved");
  ASSERT_TRUE(event->contains("id"));
  // 36 characters is the length of a hyphenated UUID string.
  EXPECT_EQ((*event)["id"].get<std::string>().size(), 36u);
  ASSERT_TRUE(event->contains("sid")) << event->dump();
  EXPECT_EQ((*event)["sid"], BCSessionContext::sharedInstance()->sessionId().value_or("?"));
  const auto typed = (*event)["typedProperties"];
  ASSERT_TRUE(typed.is_array());
  std::map<std::string, nlohmann::json> byName;
  for (const auto& p : typed) byName[p["name"].get<std::string>()] = p;
  ASSERT_EQ(byName.size(), 5u) << typed.dump();
  EXPECT_EQ(byName["colour"], nlohmann::json::parse(R"({"type":"string","name":"colour","value":"blue"})"));
  EXPECT_EQ(byName["count"], nlohmann::json::parse(R"({"type":"long","name":"count","value":-42})"));
  EXPECT_EQ(byName["ratio"], nlohmann::json::parse(R"({"type":"double","name":"ratio","value":2.5})"));
  EXPECT_EQ(byName["flag"], nlohmann::json::parse(R"({"type":"boolean","name":"flag","value":true})"));
  // The epoch milliseconds must leave as ISO 8601 UTC text, with the .250 millisecond part kept.
  EXPECT_EQ(byName["when"],
            nlohmann::json::parse(R"({"type":"dateTime","name":"when","value":"2023-11-14T22:13:20.250Z"})"));
}
