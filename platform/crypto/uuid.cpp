#include "platform/crypto/uuid.h"

#include <sys/mman.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/crypto/random.h"

namespace platform {

namespace {

// Random bytes for UUIDs, drawn from the kernel a block at a time: one getrandom call serves
// about a thousand UUIDs, where a call into the cryptography library's generator per UUID costs
// a lock and a fork check each time. (A block of one page made every 170th tracked event pay for
// a system call, which on a virtual machine put those events among the slowest hundredth.) Each
// thread has its own block, in pages the kernel wipes in a forked child (MADV_WIPEONFORK): the
// child finds it empty and draws its own bytes, so it never repeats the UUIDs its parent makes
// next. Where the pages cannot be had with that promise, every UUID comes from the library's
// generator as before.
class UuidRandomPool {
 public:
  UuidRandomPool() {
    void* page = ::mmap(nullptr, sizeof(Page), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;
    if (::madvise(page, sizeof(Page), MADV_WIPEONFORK) != 0) {
      ::munmap(page, sizeof(Page));
      return;
    }
    page_ = static_cast<Page*>(page);
  }
  ~UuidRandomPool() {
    if (page_) {
      std::memset(page_, 0, sizeof(Page));  // no thread's coming UUIDs stay readable after it
      ::munmap(page_, sizeof(Page));
      page_ = nullptr;  // a late UUID on this thread during exit draws from the library
    }
  }
  UuidRandomPool(const UuidRandomPool&) = delete;
  UuidRandomPool& operator=(const UuidRandomPool&) = delete;

  Result<void> take(std::uint8_t* out, std::size_t n) {
    if (!page_ || n > sizeof page_->bytes) return secureRandomFill(out, n);
    if (page_->left < n) {
      if (!refill()) return secureRandomFill(out, n);
    }
    page_->left -= static_cast<std::uint32_t>(n);
    std::uint8_t* from = page_->bytes + page_->left;
    std::memcpy(out, from, n);
    std::memset(from, 0, n);  // each byte serves one UUID only
    return {};
  }

 private:
  // Four pages; a wiped block reads as an empty one.
  struct Page {
    std::uint32_t left;
    std::uint8_t bytes[4 * 4096 - sizeof(std::uint32_t)];
  };
  static_assert(sizeof(Page) == 4 * 4096);

  bool refill() {
    std::size_t filled = 0;
    while (filled < sizeof page_->bytes) {
      const ssize_t got = ::getrandom(page_->bytes + filled, sizeof page_->bytes - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      filled += static_cast<std::size_t>(got);
    }
    page_->left = static_cast<std::uint32_t>(sizeof page_->bytes);
    return true;
  }

  Page* page_ = nullptr;
};

UuidRandomPool& threadPool() {
  thread_local UuidRandomPool pool;
  return pool;
}

constexpr char kDigits[] = "0123456789ABCDEF";

}  // namespace

Result<std::string> shortRandomId() {
  std::array<std::uint8_t, 8> b{};
  if (auto filled = threadPool().take(b.data(), b.size()); !filled) return std::move(filled).error();
  std::string out(15, '0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = kDigits[(b[i / 2] >> (i % 2 ? 0 : 4)) & 0x0f];
  return out;
}

Result<std::string> uuidV4String() {
  std::array<std::uint8_t, 16> b{};
  if (auto filled = threadPool().take(b.data(), b.size()); !filled) return std::move(filled).error();
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = kDigits[b[i] >> 4];
    out[at++] = kDigits[b[i] & 0x0f];
  }
  return out;
}

bool isUuidString(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace platform
