#pragma once
// Claims on numbered records (the rows of a store that several processes share) through a small
// claims file beside them: a number is claimed by one process at a time (a lock on the file's
// byte at that offset), and a process that ends, however it ends, lets its claims go. Two copies
// of the program sending from one store each send a row only while they hold its claim. Within a
// process the holders of one file share its claims: they never stand in each other's way.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "platform/app/unique_fd.h"

namespace platform {

class RecordClaims {
 public:
  RecordClaims() = default;
  // Opens (creating it, mode 0600) the claims file; where it cannot be opened (a read-only folder),
  // every claim succeeds: nothing can be shared through it.
  explicit RecordClaims(const std::filesystem::path& file);

  // Claims `number` (at least 0) for this process; false when another process has it.
  bool claim(std::int64_t number);
  void release(std::int64_t number);
  // The numbers other processes have now, as ranges [first, last]: a query can pass them by.
  std::vector<std::pair<std::int64_t, std::int64_t>> heldElsewhere() const;

 private:
  // The file opened once per process: every holder locks through one open file description.
  std::shared_ptr<const UniqueFd> file_;
  int fd() const { return file_ && *file_ ? file_->get() : -1; }
};

}  // namespace platform
