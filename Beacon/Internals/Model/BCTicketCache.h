#pragma once
// Authentication tickets by ticket key, shared by the process: the authentication provider
// stores them, the collector request carries the ones its logs name.

#include <map>
#include <mutex>
#include <optional>
#include <string>

class BCTicketCache {
 public:
  static BCTicketCache& sharedInstance();

  std::optional<std::string> ticketFor(const std::string& key) const;
  // Stores the ticket; no ticket removes the key.
  void setTicket(std::optional<std::string> ticket, const std::string& key);
  void clearCache();

 private:
  // The cache is reached from the enqueuing threads and the channel queue alike, so it locks.
  mutable std::mutex mutex_;
  std::map<std::string, std::string> tickets_;
};
