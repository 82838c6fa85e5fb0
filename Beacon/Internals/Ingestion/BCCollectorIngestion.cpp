#include "Beacon/Internals/Ingestion/BCCollectorIngestion.h"

#include <chrono>
#include <map>
#include <set>

#include "Beacon/Internals/Network/BCHttpUtil.h"
#include "Beacon/Internals/Util/BCLogger.h"
#include "Beacon/Internals/Model/BCCommonSchemaLog.h"
#include "Beacon/Internals/Model/BCTicketCache.h"
#include "platform/data/json.h"

namespace {
constexpr const char* kClientVersion = "2.5.1";
}

// Uses path "/Collector/1.0" with no query strings and allows at most 2 connections per host.
BCCollectorIngestion::BCCollectorIngestion(const std::string& baseUrl, std::shared_ptr<BC_Reachability> reachability,
                                           std::vector<Interval> retryIntervals, TicketLookup tickets)
    : BCHttpIngestion(baseUrl, std::string("/Collector") + "/" + "1.0",
                      {{"Content-Type", "application/x-json-stream; charset=utf-8"},
                       {"Client-Version", std::string("ACS-iOS-ObjectiveC-no-") + kClientVersion + "-no"}},
                      {}, std::move(reachability), std::move(retryIntervals), 2),
      tickets_(std::move(tickets)) {}

void BCCollectorIngestion::sendAsync(const BCLogContainerPtr& data, const std::optional<std::string>& authToken,
                                     BCSendAsyncCompletionHandler handler) {
  sendBatch(data, authToken, std::move(handler));
}

std::optional<platform::UrlRequest> BCCollectorIngestion::createRequest(const BCLogContainerPtr& data,
                                                                        const std::optional<std::string>& eTag,
                                                                        const std::optional<std::string>& authToken) {
  (void)eTag, (void)authToken;
  platform::UrlRequest request;
  request.url = sendURL();
  request.method = "POST";
  request.headers = httpHeaders_;

  // A std::set drops duplicate tokens and sorts the rest, so tokens "b", "a", "b" give apikey
  // "a,b".
  std::set<std::string> tokens;
  if (data)
    for (const auto& log : data->logs())
      for (const auto& t : log->transmissionTargetTokens()) tokens.insert(t);
  // A container without tokens still gets an apikey header, with an empty value.
  std::string apiKey;
  for (const auto& t : tokens) apiKey += (apiKey.empty() ? "" : ",") + t;
  request.headers.emplace_back("apikey", apiKey);
  // Milliseconds since the Unix epoch at build time; sendCallAsync rebuilds the request on every
  // send, so each retry carries a fresh time.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
  request.headers.emplace_back("Upload-Time", std::to_string(now));

  std::map<std::string, std::string> tickets;
  if (data) {
    for (const auto& log : data->logs()) {
      // Only common-schema logs whose protocol extension lists ticket keys contribute; other logs
      // are skipped.
      auto* cs = dynamic_cast<const BCCommonSchemaLog*>(log.get());
      auto ext = cs ? cs->ext() : nullptr;
      auto protocol = ext ? ext->protocolExt() : nullptr;
      if (!protocol || !protocol->ticketKeys()) continue;
      for (const auto& key : *protocol->ticketKeys()) {
        // A key without a ticket is left out; a key met more than once ends with the ticket from
        // the last lookup.
        auto ticket = tickets_ ? tickets_(key) : BCTicketCache::sharedInstance().ticketFor(key);
        if (ticket) tickets[key] = *ticket;
      }
    }
  }
  // No Tickets header is added when no ticket was found or the map fails to serialize.
  if (!tickets.empty()) {
    if (auto text = platform::writeJson(nlohmann::json(tickets))) {
      request.headers.emplace_back("Tickets", std::move(text.value()));
    }
  }

  if (data) {
    for (const auto& log : data->logs()) {
      // Each line ends with a newline, the last included; a log that fails to serialize is left
      // out.
      auto* abstractLog = dynamic_cast<const BCAbstractLog*>(log.get());
      auto line = abstractLog ? abstractLog->serializeLogWithPrettyPrinting(false)
                              : BCWriteJSONText(log->serializeToDictionary(), false).asOptional();
      if (line) request.body += *line + "\n";
    }
  }
  compressBodyIfLarge(request);
  logRequest(request);
  return request;
}

std::string BCCollectorIngestion::obfuscateHeaderValue(const std::string& value, const std::string& key) {
  if (key == "apikey") return obfuscateTargetTokens(value);
  if (key == "Tickets") return obfuscateTickets(value);
  return value;
}

// Masks each comma-separated token separately: "a,b" becomes hideSecret("a") + "," +
// hideSecret("b"). For the last token find returns npos, so substr takes the rest of the string
// and the loop ends.
std::string BCCollectorIngestion::obfuscateTargetTokens(const std::string& tokens) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = tokens.find(',', start);
    out += BCHttpUtil::hideSecret(tokens.substr(start, comma - start));
    if (comma == std::string::npos) break;
    out += ",";
    start = comma + 1;
  }
  return out;
}

std::string BCCollectorIngestion::obfuscateTickets(const std::string& tickets) {
  auto json = platform::parseOrderedJson(tickets);
  // Text that is not a JSON object is logged entirely as "***"; otherwise the keys stay and each
  // value becomes "***".
  if (!json || !json->is_object()) return "***";
  for (auto it = json->begin(); it != json->end(); ++it) it.value() = "***";
  return platform::writeJson(*json).valueOr("***");
}
