/*
 * Process-wide map from ticket key to ticket behind one mutex; each read, store and clear takes
 * it, and lookups return a copy.
 */
#include "Beacon/Internals/Model/BCTicketCache.h"

BCTicketCache& BCTicketCache::sharedInstance() {
  // Never destroyed: the telemetry's threads still use it while static objects go at exit.
  static BCTicketCache* const cache = new BCTicketCache();
  return *cache;
}

std::optional<std::string> BCTicketCache::ticketFor(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tickets_.find(key);
  if (it == tickets_.end()) return std::nullopt;
  return it->second;
}

// Takes the ticket by value and moves it into the map, so replacing a key's ticket keeps one
// entry.
void BCTicketCache::setTicket(std::optional<std::string> ticket, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ticket)
    tickets_[key] = std::move(*ticket);
  else
    tickets_.erase(key);
}

void BCTicketCache::clearCache() {
  std::lock_guard<std::mutex> lock(mutex_);
  tickets_.clear();
}
