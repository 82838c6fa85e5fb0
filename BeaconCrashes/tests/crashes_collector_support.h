// What a loopback collector received from the crash service's children: each log counted by type
// and id, and the crashed processes the crash logs name.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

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
