#pragma once
// The crash-time log buffer: 60 slots, each holding the archive of one log from the moment a
// channel has prepared it until the channel reports it stored, with the log's encrypted
// transmission target token. At crash time bc_save_log_buffer() writes every slot to its own file
// with plain system calls only (open, fstat, write, ftruncate, close, unlink); the next start reads the
// files back.
//
// Crash-time safety: a slot's bytes live in immutable blocks published through an atomic pointer,
// so the crash-time writer never follows a half-written one; a replaced block is freed only one
// replacement later. The slot array has no destructor: it stays valid while the process exits.
// Slot contents are changed under the crash service's lock; the crash-time writer takes no lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class BCCrashesLogBuffer {
 public:
  static constexpr int kSlotCount = 60;
  static constexpr const char* kBufferExtension = "bccrasheslogbuffer";
  static constexpr const char* kTokenExtension = "targettoken";

  // Points every slot at its files in `directory` (absolute; empty: no files, a crash saves
  // nothing) and empties it.
  static bool setUp(const std::string& directory);
  // The slot the next log goes to: the first free one, else the one filled longest ago (ties:
  // the lower index).
  static int chooseSlot();
  static void fill(int slot, std::span<const std::uint8_t> archive, std::string_view encryptedToken,
                   std::string_view internalId, double timestamp);
  // Empties every slot holding that internal id; answers their indexes.
  static std::vector<int> complete(const std::string& internalId);

  // ---- reading a slot (tests, logging) ----
  static bool isFree(int slot);
  static double timestamp(int slot);
  static std::string internalId(int slot);
  static std::string bufferPath(int slot);
  static std::string tokenPath(int slot);

  // Whether the crash-time writer has run in this process.
  static bool written();
  static void resetWrittenForTesting();
};

// The crash-time writer (async-signal-safe): every slot's archive to its buffer file, an empty
// file for a free slot; the token to its token file, or the token file removed for a slot without
// one, so a stale token never travels with another log.
extern "C" void bc_save_log_buffer();
// Writes all bytes to the path (created 0600, cut to their length), retrying short and interrupted
// writes.
extern "C" bool bc_save_log_buffer_item(const void* data, std::size_t length, const char* path);
