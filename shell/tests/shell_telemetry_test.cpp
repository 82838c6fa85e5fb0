// The program's own telemetry: the library identity record inside the built kestrix, and the
// start-service log of a real launch, kept in "Logs.sqlite" while no endpoint is configured and
// posted to a loopback server once one is.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "Beacon/Internals/Util/BCUtility.h"
#include "Beacon/tests/start_service_log_reader.h"
#include "platform/net/testing/loopback_http_server.h"
#include "platform/testing/scoped_environment.h"
#include "platform/testing/temp_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSecret = "5f2a8c31-7e4d-4b90-a6c2-19d3e8f07b54";

std::string runCommand(const std::string& command, int* status) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return output;
  }
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), n);
  const int raw = ::pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

class ShellTelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_.created()); }
  // The store read from this test's folder is not the next test's: its place is found again.
  void TearDown() override { BCUtility::resetBeaconDirectoryForTesting(); }

  std::string runKestrix(const std::string& logUrl, int* status, const std::string& logLevel = "") {
    const fs::path dir = temp_.path();
    std::string command = "XDG_CONFIG_HOME='" + (dir / "config").string() + "' XDG_DATA_HOME='" +
                          (dir / "data").string() + "' XDG_CACHE_HOME='" + (dir / "cache").string() +
                          "' BEACON_DISABLE= ";
    command += logLevel.empty() ? "env -u KESTRIX_LOG_LEVEL " : "KESTRIX_LOG_LEVEL='" + logLevel + "' ";
    if (!logUrl.empty()) command += "KESTRIX_TELEMETRY_LOG_URL='" + logUrl + "' ";
    command += "'" KESTRIX_BINARY "' --settings '" + (dir / "settings").string() + "'";
    return runCommand(command, status);
  }

  // The start-service logs the program left in its store.
  std::vector<std::shared_ptr<BCStartServiceLog>> storedStartLogs() {
    environment_.set("XDG_DATA_HOME", (temp_.path() / "data").c_str());
    BCUtility::resetBeaconDirectoryForTesting();
    EXPECT_TRUE(fs::exists(BCUtility::beaconDirectoryURL() / "Logs.sqlite"));
    return storedStartServiceLogs();
  }

  kx_test::TempFolder temp_{"kx-shell-telemetry"};
  kx_test::ScopedEnvironment environment_;  // declared after the folder: restored before it goes
};

}  // namespace

TEST(ShellTelemetryIdentity, TheProgramCarriesTheLibraryIdentityRecord) {
  kx_test::TempFolder temp("kx-identity");
  const fs::path out = temp.path() / "identity.bin";
  int status = 0;
  const std::string output =
      runCommand("objcopy -O binary --only-section=__bc_ios '" KESTRIX_BINARY "' '" + out.string() + "'", &status);
  if (status == 127) FAIL() << "objcopy (binutils) is missing: " << output;
  ASSERT_EQ(status, 0) << output;
  std::ifstream in(out, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 97u);
  EXPECT_EQ(bytes[0], '\x01');
  EXPECT_EQ(std::string(bytes.c_str() + 1), "beacon.macos");
  EXPECT_EQ(std::string(bytes.c_str() + 33), "2.5.1");
  EXPECT_EQ(std::string(bytes.c_str() + 65), "1");
}

TEST_F(ShellTelemetryTest, WithoutAnEndpointTheStartLogStaysInTheStore) {
  int status = 0;
  const std::string output = runKestrix("", &status);
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("telemetry started (no endpoint configured"), std::string::npos) << output;
  auto logs = storedStartLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0]->services(), (std::vector<std::string>{"Crashes", "Analytics"}));
  EXPECT_EQ(output.find(kSecret), std::string::npos) << "the secret was printed in full";
}

// A user starting the program sees no telemetry chatter on the terminal; a developer asks for it.
TEST_F(ShellTelemetryTest, VerboseAndDebugLinesShowOnlyWhenTheLogLevelAsksForThem) {
  const struct {
    const char* level;
    bool chatter;
  } cases[] = {{"", false}, {"warning", false}, {"no-such-level", false}, {"verbose", true}, {"DEBUG", true}};
  for (const auto& c : cases) {
    int status = 0;
    const std::string output = runKestrix("", &status, c.level);
    ASSERT_EQ(status, 0) << output;
    const bool verbose = output.find("[Beacon] VERBOSE") != std::string::npos;
    const bool debug = output.find("] DEBUG:") != std::string::npos;
    EXPECT_EQ(verbose, c.chatter) << "KESTRIX_LOG_LEVEL=" << c.level << "\n" << output;
    if (!c.chatter) {
      EXPECT_FALSE(debug) << "KESTRIX_LOG_LEVEL=" << c.level << "\n" << output;
    }
  }
}

TEST_F(ShellTelemetryTest, WithALoopbackEndpointTheStartLogsArePosted) {
  int status = 0;
  ASSERT_EQ((runKestrix("", &status), status), 0);  // leaves one start log behind
  platform::testing::LoopbackHttpServer server;
  server.start();
  const std::string output = runKestrix(server.baseUrl(), &status);
  ASSERT_EQ(status, 0) << output;
  // Each channel posts its own requests: the start-service logs and the analytics start-session
  // logs. A channel may send what the earlier run left before this run's log is queued, so how
  // many requests carry them depends on timing; what holds is that every log arrives exactly once.
  std::size_t serviceLogs = 0, sessionLogs = 0, seen = 0;
  const auto count = [&] {
    const auto requests = server.requests();
    for (; seen < requests.size(); seen++) {
      const auto body = nlohmann::json::parse(requests[seen].body, nullptr, false);
      if (body.is_discarded() || !body.contains("logs")) continue;
      for (const auto& log : body["logs"]) {
        if (log.value("type", "") == "startService") serviceLogs++;
        if (log.value("type", "") == "startSession") sessionLogs++;
      }
    }
    return serviceLogs >= 2 && sessionLogs >= 2;
  };
  while (!count() && server.waitForRequests(seen + 1, std::chrono::seconds(20))) {}
  server.stop();
  const auto requests = server.requests();
  std::string posted;
  for (const auto& r : requests) posted += r.body + "\n";
  ASSERT_TRUE(count()) << output << posted;
  EXPECT_EQ(serviceLogs, 2u) << posted;  // the earlier run's and this run's
  EXPECT_EQ(sessionLogs, 2u) << posted;  // one session opened by each run
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/logs");
    EXPECT_EQ(r.query, "api-version=1.0.0");
    EXPECT_EQ(r.header("App-Secret"), kSecret);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    ASSERT_TRUE(r.header("Install-ID").has_value());
    EXPECT_EQ(r.header("Install-ID")->size(), 36u);
    EXPECT_FALSE(r.header("Authorization").has_value());
    const auto body = nlohmann::json::parse(r.body);
    ASSERT_FALSE(body["logs"].empty()) << r.body;
    // A request carries one channel's logs.
    const std::string type = body["logs"][0]["type"];
    for (const auto& log : body["logs"]) {
      EXPECT_EQ(log["type"], type) << r.body;
      if (type == "startService") {
        EXPECT_EQ(log["services"], nlohmann::json::parse(R"(["Crashes","Analytics"])"));
        EXPECT_TRUE(log.contains("device"));
        EXPECT_FALSE(log.contains("sid"));
      } else {
        EXPECT_EQ(log["type"], "startSession");
        EXPECT_EQ(log["sid"].get<std::string>().size(), 36u);
      }
    }
  }
  EXPECT_TRUE(storedStartLogs().empty());  // answered 200: deleted
  EXPECT_EQ(output.find(kSecret), std::string::npos) << "the secret was printed in full";
}
