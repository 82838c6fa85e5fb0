#include "BeaconCrashes/Internals/Util/BCCrashesLogBuffer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// One immutable run of bytes; never changed after it is published.
struct Block {
  std::size_t length;
  std::uint8_t bytes[1];
};

const Block* makeBlock(const void* data, std::size_t length) {
  if (length == 0) return nullptr;
  auto* block = static_cast<Block*>(std::malloc(sizeof(Block) + length));
  if (block == nullptr) return nullptr;
  block->length = length;
  std::memcpy(block->bytes, data, length);
  return block;
}

constexpr std::size_t kPathCapacity = 4096;

struct Slot {
  char bufferPath[kPathCapacity];
  char tokenPath[kPathCapacity];
  std::atomic<const Block*> buffer;
  std::atomic<const Block*> token;
  // The blocks replaced last; freed at the next replacement, never while a reader could hold them.
  const Block* retiredBuffer;
  const Block* retiredToken;
  const Block* internalId;
  double timestamp;
};

// Zero-initialised static storage with a trivial destructor: nothing runs at exit.
Slot slots[BCCrashesLogBuffer::kSlotCount];
std::atomic<bool> bufferWritten{false};

void publish(std::atomic<const Block*>& field, const Block*& retired, const Block* fresh) {
  const Block* old = field.exchange(fresh, std::memory_order_acq_rel);
  std::free(const_cast<Block*>(retired));
  retired = old;
}

std::string text(const Block* block) {
  return block == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(block->bytes), block->length);
}

bool validSlot(int slot) { return slot >= 0 && slot < BCCrashesLogBuffer::kSlotCount; }

}  // namespace

static_assert(std::is_trivially_destructible_v<Slot>);

bool BCCrashesLogBuffer::setUp(const std::string& directory) {
  bool ok = !directory.empty();
  for (int i = 0; i < kSlotCount; ++i) {
    Slot& slot = slots[i];
    const std::string buffer = directory + "/" + std::to_string(i) + "." + kBufferExtension;
    const std::string token = directory + "/" + std::to_string(i) + "." + kTokenExtension;
    if (directory.empty() || buffer.size() >= kPathCapacity || token.size() >= kPathCapacity) {
      ok = false;
      slot.bufferPath[0] = slot.tokenPath[0] = '\0';
    } else {
      std::memcpy(slot.bufferPath, buffer.c_str(), buffer.size() + 1);
      std::memcpy(slot.tokenPath, token.c_str(), token.size() + 1);
    }
    publish(slot.buffer, slot.retiredBuffer, nullptr);
    publish(slot.token, slot.retiredToken, nullptr);
    std::free(const_cast<Block*>(slot.internalId));
    slot.internalId = nullptr;
    slot.timestamp = 0;
  }
  return ok;
}

int BCCrashesLogBuffer::chooseSlot() {
  double oldest = __DBL_MAX__;
  int oldestIndex = 0;
  for (int i = 0; i < kSlotCount; ++i) {
    if (slots[i].buffer.load(std::memory_order_acquire) == nullptr) return i;
    if (slots[i].timestamp < oldest) {
      oldest = slots[i].timestamp;
      oldestIndex = i;
    }
  }
  return oldestIndex;
}

void BCCrashesLogBuffer::fill(int index, std::span<const std::uint8_t> archive, std::string_view encryptedToken,
                              std::string_view internalId, double timestamp) {
  if (!validSlot(index)) return;
  Slot& slot = slots[index];
  // The old token goes first: a crash in between pairs a log with no token, never one log with
  // another's token.
  const Block* oldToken = slot.token.exchange(nullptr, std::memory_order_acq_rel);
  publish(slot.buffer, slot.retiredBuffer, makeBlock(archive.data(), archive.size()));
  slot.token.store(makeBlock(encryptedToken.data(), encryptedToken.size()), std::memory_order_release);
  std::free(const_cast<Block*>(slot.retiredToken));
  slot.retiredToken = oldToken;
  std::free(const_cast<Block*>(slot.internalId));
  slot.internalId = makeBlock(internalId.data(), internalId.size());
  slot.timestamp = timestamp;
}

std::vector<int> BCCrashesLogBuffer::complete(const std::string& internalId) {
  std::vector<int> cleared;
  if (internalId.empty()) return cleared;
  for (int i = 0; i < kSlotCount; ++i) {
    Slot& slot = slots[i];
    if (text(slot.internalId) != internalId) continue;
    publish(slot.buffer, slot.retiredBuffer, nullptr);
    publish(slot.token, slot.retiredToken, nullptr);
    std::free(const_cast<Block*>(slot.internalId));
    slot.internalId = nullptr;
    slot.timestamp = 0;
    cleared.push_back(i);
  }
  return cleared;
}

bool BCCrashesLogBuffer::isFree(int slot) {
  return !validSlot(slot) || slots[slot].buffer.load(std::memory_order_acquire) == nullptr;
}
double BCCrashesLogBuffer::timestamp(int slot) { return validSlot(slot) ? slots[slot].timestamp : 0; }
std::string BCCrashesLogBuffer::internalId(int slot) { return validSlot(slot) ? text(slots[slot].internalId) : ""; }
std::string BCCrashesLogBuffer::bufferPath(int slot) { return validSlot(slot) ? slots[slot].bufferPath : ""; }
std::string BCCrashesLogBuffer::tokenPath(int slot) { return validSlot(slot) ? slots[slot].tokenPath : ""; }
bool BCCrashesLogBuffer::written() { return bufferWritten.load(); }
void BCCrashesLogBuffer::resetWrittenForTesting() { bufferWritten = false; }

// ---- crash time: open, fstat, write, ftruncate, close and unlink only ----

extern "C" bool bc_save_log_buffer_item(const void* data, std::size_t length, const char* path) {
  if (path == nullptr || path[0] == '\0') return false;
  // Not O_TRUNC: emptying a file that holds data makes some file systems (ext4's replace-via-
  // truncate rule) flush it to disk at close, which costs a crash milliseconds per slot. The
  // bytes are written over the old ones and the file is cut to their length after.
  // Only the slot's own regular file is written: a symbolic link planted at the name is not
  // followed, and a FIFO neither blocks the open (no reader) nor the write (a reader that never
  // reads) of a process that must die.
  // A file with another name (a hard link planted at the slot's name) is not written through: the
  // name is removed and made anew, the file living on under its other names untouched.
  const auto openSlot = [path](int exclusive) {
    int opened;
    do {
      opened = open(path, O_WRONLY | O_CREAT | exclusive | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    } while (opened < 0 && errno == EINTR);
    return opened;
  };
  int fd = openSlot(0);
  if (fd < 0) return false;
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink > 1) {
    close(fd);
    if (unlink(path) != 0 && errno != ENOENT) return false;
    fd = openSlot(O_EXCL);
    if (fd < 0) return false;
  }
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink > 1) {
    close(fd);
    return false;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  bool ok = true;
  while (done < length) {
    const ssize_t n = write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (ok) {
    int cut;
    do {
      cut = ftruncate(fd, static_cast<off_t>(length));
    } while (cut != 0 && errno == EINTR);
    ok = cut == 0;
  }
  close(fd);
  return ok;
}

extern "C" void bc_save_log_buffer() {
  bufferWritten.store(true);
  for (Slot& slot : slots) {
    const Block* buffer = slot.buffer.load(std::memory_order_acquire);
    bc_save_log_buffer_item(buffer != nullptr ? buffer->bytes : nullptr, buffer != nullptr ? buffer->length : 0,
                            slot.bufferPath);
    const Block* token = slot.token.load(std::memory_order_acquire);
    if (token != nullptr)
      bc_save_log_buffer_item(token->bytes, token->length, slot.tokenPath);
    else if (slot.tokenPath[0] != '\0')
      unlink(slot.tokenPath);
  }
}
