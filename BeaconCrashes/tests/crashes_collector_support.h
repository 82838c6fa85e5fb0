// What a loopback collector received from the crash service's children: each log counted by type
// and id, and the crashed processes the crash logs name.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/net/testing/loopback_http_server.h"

// How often each log reached the server, by type and id.
inline std::map<std::string, std::map<std::string, int>> arrivalsByType(
    const platform::testing::LoopbackHttpServer& server) {
  std::map<std::string, std::map<std::string, int>> found;
  for (const auto& request : server.requests()) {
    if (request.path != "/logs") continue;
    const nlohmann::json body = nlohmann::json::parse(request.body);
    for (const auto& log : body.at("logs")) ++found[log.at("type").get<std::string>()][log.value("id", std::string())];
  }
  return found;
}

// How many crash logs arrived for each crashed process id.
inline std::map<long, int> crashLogsByProcess(const platform::testing::LoopbackHttpServer& server) {
  std::map<long, int> found;
  for (const auto& request : server.requests()) {
    if (request.path != "/logs") continue;
    const nlohmann::json body = nlohmann::json::parse(request.body);
    for (const auto& log : body.at("logs"))
      if (log.at("type") == "appleError") ++found[log.value("processId", -1L)];
  }
  return found;
}

// A collector that outlives every launch of a test.
inline const platform::testing::LoopbackHttpServerOptions kCrashesCollector = {.maxRequests = 512,
                                                                               .lifetime = std::chrono::seconds(300)};

// Every crash log that arrived, each once, for exactly the given processes.
inline void expectEachCrashOnce(const platform::testing::LoopbackHttpServer& server,
                                const std::vector<long>& crashedPids) {
  auto arrivals = arrivalsByType(server);
  for (const auto& [id, count] : arrivals["appleError"]) EXPECT_EQ(count, 1) << "crash log " << id;
  EXPECT_EQ(arrivals["appleError"].size(), crashedPids.size());
  const auto byProcess = crashLogsByProcess(server);
  for (long pid : crashedPids) {
    const auto found = byProcess.find(pid);
    EXPECT_TRUE(found != byProcess.end() && found->second == 1)
        << "the crash of process " << pid << " arrived " << (found == byProcess.end() ? 0 : found->second) << " times";
  }
}
