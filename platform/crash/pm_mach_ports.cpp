/*
 * Simulates Mach ports, port sets, exception ports and exception messages inside one process. Each
 * port is an AF_UNIX SOCK_SEQPACKET socket pair kept in a fixed table of 256 slots, named by a
 * kind tag in the top four bits and the slot index below. A message is one datagram written to a
 * port's send end and read from its receive end, and the receiver's header is rewritten so that
 * its remote field names the sender's reply port. Once pm_mach_exception_delivery_install has run,
 * a fault signal becomes an exception request sent to the port registered for its type, and the
 * faulting thread waits for pm_exception_reply to answer. While it waits, its signal context is
 * published for thread_get_state; any result other than KERN_SUCCESS, or no usable port, hands the
 * signal to its previous disposition.
 */
#include "platform/crash/pm_mach_ports.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// Port names carry 4 in their top four bits and set names carry 5, so slot 7 is named 0x40000007
// as a port or 0x50000007 as a set; the low 28 bits hold the slot index, which must be below
// kSlots.
constexpr uint32_t kKindPort = 4u << 28;
constexpr uint32_t kKindSet = 5u << 28;
constexpr uint32_t kKindMask = 0xFu << 28;
constexpr uint32_t kSlotMask = (1u << 28) - 1;
constexpr int kSlots = 256;
// A set lists at most this many ports, the same bound as the pollfd array in pm_mach_msg_receive.
constexpr int kSetMembers = 16;

// Slot life cycle: kFree becomes kClaimed by compare-and-swap, then kPort or kSet once its fields
// are written; destruction goes back through kClaimed to kFree, so only one caller can destroy a
// given slot.
enum : int { kFree = 0, kPort = 1, kSet = 2, kClaimed = 3 };

// receive_fd and send_fd are the two ends of a port's socket pair; members and member_count are
// used only by sets. send_refs counts send rights added by mach_port_insert_right or handed out by
// task_swap_exception_ports.
struct PortSlot {
  std::atomic<int> state{kFree};
  std::atomic<uint32_t> generation{0};  // names of destroyed ports stay dead, never reused
  int receive_fd = -1;
  int send_fd = -1;
  std::atomic<int32_t> send_refs{0};
  std::atomic<int> member_count{0};
  uint32_t members[kSetMembers];
};
PortSlot g_ports[kSlots];
// Ring of the last 64 destroyed port names, written by pm_mach_port_destroy at g_dead_next modulo
// 64.
std::atomic<uint32_t> g_dead_names[64];  // recently destroyed names, for pm_mach_port_is_dead
std::atomic<uint32_t> g_dead_next{0};

// Resolves a name to its slot only while that slot holds a live object of the requested kind; the
// acquire load pairs with the release store in mach_port_allocate, so the fds are visible. For
// example, 0x50000003 requested as kPort fails on its kind bits even if slot 3 holds a set, and
// any index of 256 or more fails outright.
PortSlot* slot_of(mach_port_name_t name, int kind) {
  const uint32_t index = name & kSlotMask;
  if (index >= kSlots) return nullptr;
  if (kind == kPort && (name & kKindMask) != kKindPort) return nullptr;
  if (kind == kSet && (name & kKindMask) != kKindSet) return nullptr;
  PortSlot* slot = &g_ports[index];
  return slot->state.load(std::memory_order_acquire) == kind ? slot : nullptr;
}

// Takes the lowest-numbered free slot; the compare-and-swap lets concurrent callers race without
// two of them getting the same slot. Returns -1 when all 256 slots are in use.
int claim_slot() {
  for (int i = 0; i < kSlots; i++) {
    int expected = kFree;
    if (g_ports[i].state.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel)) return i;
  }
  return -1;
}

// Raw gettid, usable from inside the fault handler.
pid_t current_tid() { return (pid_t)syscall(SYS_gettid); }

// --- exception ports of the task ----------------------------------------------------------------

struct ExceptionEntry {
  std::atomic<mach_port_t> port{MACH_PORT_NULL};
  std::atomic<exception_behavior_t> behavior{0};
  std::atomic<thread_state_flavor_t> flavor{0};
};
// One registration per exception type, indexed by type number; task_swap_exception_ports writes it
// and fault_to_exception reads it without locks.
ExceptionEntry g_task_ports[EXC_TYPES_COUNT];

// --- contexts of threads waiting for their exception's answer ----------------------------------

struct RaisingThread {
  std::atomic<pid_t> tid{0};
  const ucontext_t* context = nullptr;
};
// Threads currently inside fault_to_exception, keyed by kernel tid; a tid of 0 marks a free entry
// and -1 marks one being filled.
RaisingThread g_raising[64];

// Reserves a free entry by swapping its tid from 0 to -1, writes the context, then publishes the
// tid with release, so a reader that finds the tid also sees the context. When all 64 entries are
// taken nothing is published, and thread_get_state for this thread then fails.
void publish_context(const ucontext_t* context) {
  const pid_t self = current_tid();
  for (RaisingThread& slot : g_raising) {
    pid_t expected = 0;
    if (slot.tid.compare_exchange_strong(expected, -1)) {
      slot.context = context;
      slot.tid.store(self, std::memory_order_release);
      return;
    }
  }
}

// Clears every entry that holds the calling thread's tid, context before tid, so a later lookup
// for this tid returns null.
void withdraw_context() {
  const pid_t self = current_tid();
  for (RaisingThread& slot : g_raising)
    if (slot.tid.load(std::memory_order_acquire) == self) {
      slot.context = nullptr;
      slot.tid.store(0, std::memory_order_release);
    }
}

// --- message building ----------------------------------------------------------------------------

struct Builder {
  uint8_t* data;
  size_t size;
  size_t capacity;
  // size always advances, even when the value no longer fits and is not copied, so size ends as
  // the length the message needed.
  template <typename T>
  void put(const T& value) {
    if (size + sizeof(T) <= capacity) memcpy(data + size, &value, sizeof(T));
    size += sizeof(T);
  }
};

// Largest request raise_message builds: a 24-byte header, a 4-byte descriptor count, two 12-byte
// port descriptors, an 8-byte NDR record, type and code count, two 8-byte codes, flavor and state
// count, then up to PM_THREAD_STATE_MAX 4-byte state words. The clamps in raise_message keep every
// request within this size.
constexpr size_t kMaxMessage = 24 + 4 + 24 + 8 + 8 + 16 + 8 + 4 * PM_THREAD_STATE_MAX;

// Writes a 12-byte port descriptor: the name, a zero word, then the copy-send disposition in the
// upper half of the last word. pm_exception_request_parse reads only the name and skips the other
// eight bytes.
void put_port_descriptor(Builder* b, mach_port_t name) {
  b->put<uint32_t>(name);
  b->put<uint32_t>(0);
  b->put<uint32_t>((MACH_MSG_TYPE_COPY_SEND << 16) | 0);  // disposition, port descriptor
}

// Sends the request in `buffer` (its header filled by the caller except the reply port) and waits
// for the answer; the answer's result and, for the state forms, its state.
kern_return_t send_and_wait(uint8_t* buffer, size_t size, mach_port_t port, mach_msg_id_t id, natural_t* out_state,
                            mach_msg_type_number_t* out_count) {
  // A fresh receive port serves as the reply port for this one exchange and is destroyed at the
  // end on every path after allocation.
  mach_port_name_t reply = MACH_PORT_NULL;
  kern_return_t kr = mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &reply);
  if (kr != KERN_SUCCESS) return kr;
  // Header bits are copy-send for the destination, make-send-once for the reply port in the second
  // byte, and the top bit set; the fields that follow are size, destination, reply port, a zero
  // word and the id.
  mach_msg_header_t header = {(MACH_MSG_TYPE_COPY_SEND | (MACH_MSG_TYPE_MAKE_SEND_ONCE << 8)) | 0x80000000u,
                              (mach_msg_size_t)size,
                              port,
                              reply,
                              0,
                              id};
  memcpy(buffer, &header, sizeof header);
  kr = pm_mach_msg_send(reinterpret_cast<mach_msg_header_t*>(buffer));
  if (kr == KERN_SUCCESS) {
    alignas(8) uint8_t answer[kMaxMessage];
    mach_msg_size_t required = 0;
    // Blocks with no timeout until the answer arrives on the reply port.
    kr = pm_mach_msg_receive(reply, reinterpret_cast<mach_msg_header_t*>(answer), sizeof answer, &required, -1);
    if (kr == KERN_SUCCESS) {
      int32_t result = KERN_FAILURE;
      // The result follows the 24-byte header and the 8-byte NDR record at offset 32, where
      // pm_exception_reply writes it.
      memcpy(&result, answer + 32, sizeof result);
      kr = result;
      const mach_msg_header_t* h = reinterpret_cast<mach_msg_header_t*>(answer);
      // State answers carry the flavor at 36, the word count at 40 and the words from 44;
      // msgh_size is the byte count that the receive reported.
      if (out_state != nullptr && out_count != nullptr && h->msgh_size >= 44) {
        uint32_t count = 0;
        memcpy(&count, answer + 40, 4);
        // A count larger than the caller's buffer or than the bytes received is dropped to zero.
        // For example, a 124-byte answer can carry at most (124 - 44) / 4 = 20 words; a claimed
        // count of 21 would need 128 bytes and yields *out_count 0.
        if (count > *out_count || 44 + 4 * (size_t)count > h->msgh_size) count = 0;
        memcpy(out_state, answer + 44, 4 * (size_t)count);
        *out_count = count;
      }
    }
  }
  pm_mach_port_destroy(mach_task_self(), reply);
  return kr;
}

// Lays out a request after the header space in the order pm_exception_request_parse reads it: port
// descriptors for identity forms, the NDR record, the type, up to two codes of width Code, then
// for state forms the flavor and state words. out_state is passed on only for state forms.
template <typename Code>
kern_return_t raise_message(mach_port_t port, mach_msg_id_t id, bool identity, bool with_state, thread_t thread,
                            task_t task, exception_type_t type, const Code* codes, mach_msg_type_number_t count,
                            thread_state_flavor_t* flavor, const natural_t* in_state, mach_msg_type_number_t in_count,
                            natural_t* out_state, mach_msg_type_number_t* out_count) {
  alignas(8) uint8_t buffer[kMaxMessage];
  Builder b = {buffer, sizeof(mach_msg_header_t), sizeof buffer};
  if (identity) {
    b.put<uint32_t>(2);  // descriptor count
    put_port_descriptor(&b, thread);
    put_port_descriptor(&b, task);
  }
  b.put<uint64_t>(0x0000000000000001ull);  // NDR record (little-endian, ASCII, IEEE)
  b.put<int32_t>(type);
  // At most two codes are sent, matching the parse side, which rejects counts above 2.
  if (count > 2) count = 2;
  b.put<uint32_t>(count);
  for (mach_msg_type_number_t i = 0; i < count; i++) b.put<Code>(codes[i]);
  if (with_state) {
    b.put<int32_t>(flavor != nullptr ? *flavor : 0);
    if (in_count > PM_THREAD_STATE_MAX) in_count = PM_THREAD_STATE_MAX;
    b.put<uint32_t>(in_count);
    for (mach_msg_type_number_t i = 0; i < in_count; i++) b.put<natural_t>(in_state[i]);
  }
  return send_and_wait(buffer, b.size, port, id, with_state ? out_state : nullptr, out_count);
}

}  // namespace

// --- ports ---------------------------------------------------------------------------------------

kern_return_t mach_port_allocate(task_t task, mach_port_right_t right, mach_port_name_t* name) {
  // Only the own task's name space exists here; a null name pointer is rejected before any slot is
  // claimed.
  if (task != mach_task_self() || name == nullptr) return KERN_INVALID_ARGUMENT;
  const int index = claim_slot();
  if (index < 0) return KERN_NO_SPACE;
  PortSlot& slot = g_ports[index];
  if (right == MACH_PORT_RIGHT_RECEIVE) {
    int fds[2];
    // SEQPACKET keeps each send as one bounded message, which pm_mach_msg_receive relies on when
    // it peeks a message's length. On failure the slot is handed back as free.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
      slot.state.store(kFree);
      return KERN_RESOURCE_SHORTAGE;
    }
    slot.receive_fd = fds[0];
    // Receivers read fds[0] and senders write fds[1]; both stay open until pm_mach_port_destroy
    // closes them.
    slot.send_fd = fds[1];
    slot.send_refs.store(0);
    slot.state.store(kPort, std::memory_order_release);
    *name = kKindPort | (uint32_t)index;
    return KERN_SUCCESS;
  }
  if (right == MACH_PORT_RIGHT_PORT_SET) {
    slot.member_count.store(0);
    slot.state.store(kSet, std::memory_order_release);
    *name = kKindSet | (uint32_t)index;
    return KERN_SUCCESS;
  }
  // Any other right kind is refused and the claimed slot is returned.
  slot.state.store(kFree);
  return KERN_INVALID_VALUE;
}

// Accepts only a send right made for a port under its own name, and it only bumps the send_refs
// count that pm_mach_port_release_send and pm_mach_port_send_refs use. Mismatched arguments give
// KERN_INVALID_VALUE before the name is checked.
kern_return_t mach_port_insert_right(task_t task, mach_port_name_t name, mach_port_t poly, uint32_t type) {
  if (task != mach_task_self() || name != poly || type != MACH_MSG_TYPE_MAKE_SEND) return KERN_INVALID_VALUE;
  PortSlot* slot = slot_of(name, kPort);
  if (slot == nullptr) return KERN_INVALID_NAME;
  slot->send_refs.fetch_add(1);
  return KERN_SUCCESS;
}

// Appends the port without checking for duplicates, so a port added twice takes two of the 16
// entries. The count is stored with release after the entry is written, pairing with the acquire
// in pm_mach_msg_receive.
kern_return_t mach_port_move_member(task_t task, mach_port_name_t member, mach_port_name_t set_name) {
  if (task != mach_task_self()) return KERN_INVALID_TASK;
  PortSlot* set = slot_of(set_name, kSet);
  if (set == nullptr || slot_of(member, kPort) == nullptr) return KERN_INVALID_NAME;
  const int n = set->member_count.load();
  if (n >= kSetMembers) return KERN_NO_SPACE;
  set->members[n] = member;
  set->member_count.store(n + 1, std::memory_order_release);
  return KERN_SUCCESS;
}

kern_return_t mach_port_request_notification(task_t task, mach_port_name_t name, int32_t id, uint32_t,
                                             mach_port_t notify, uint32_t, mach_port_t* previous) {
  // No-senders notifications are accepted but never sent: a simulated port never learns that
  // its last sender went away.
  if (task != mach_task_self() || id != MACH_NOTIFY_NO_SENDERS || slot_of(name, kPort) == nullptr ||
      slot_of(notify, kPort) == nullptr)
    return KERN_INVALID_ARGUMENT;
  // previous is always reported as null, since no earlier request is recorded.
  if (previous != nullptr) *previous = MACH_PORT_NULL;
  return KERN_SUCCESS;
}

// Any name without the set kind is treated as a port name. The compare-and-swap from the live
// state to kClaimed lets only one of two concurrent destroys close the fds; the loser gets
// KERN_INVALID_NAME.
kern_return_t pm_mach_port_destroy(task_t task, mach_port_name_t name) {
  if (task != mach_task_self()) return KERN_INVALID_TASK;
  const int kind = (name & kKindMask) == kKindSet ? kSet : kPort;
  PortSlot* slot = slot_of(name, kind);
  if (slot == nullptr) return KERN_INVALID_NAME;
  int expected = kind;
  if (!slot->state.compare_exchange_strong(expected, kClaimed)) return KERN_INVALID_NAME;
  if (kind == kPort) {
    close(slot->receive_fd);
    close(slot->send_fd);
    slot->receive_fd = slot->send_fd = -1;
    // Once more than 64 ports have been destroyed, each new name overwrites the oldest in the
    // ring.
    g_dead_names[g_dead_next.fetch_add(1) % 64].store(name);
  }
  // Clearing member_count empties a destroyed set; send_refs is left as it is and reset when the
  // next port is allocated in this slot.
  slot->member_count.store(0);
  slot->state.store(kFree, std::memory_order_release);
  return KERN_SUCCESS;
}

// Drops one counted send right. The decrement is undone when the count was already zero or below,
// so a count of 0 stays 0 and the call returns KERN_INVALID_RIGHT, while a count of 1 becomes 0
// with KERN_SUCCESS.
kern_return_t pm_mach_port_release_send(mach_port_name_t name) {
  PortSlot* slot = slot_of(name, kPort);
  if (slot == nullptr) return KERN_INVALID_NAME;
  if (slot->send_refs.fetch_sub(1) <= 0) {
    slot->send_refs.fetch_add(1);
    return KERN_INVALID_RIGHT;
  }
  return KERN_SUCCESS;
}

int32_t pm_mach_port_send_refs(mach_port_name_t name) {
  PortSlot* slot = slot_of(name, kPort);
  return slot != nullptr ? slot->send_refs.load() : 0;
}

// A port-kind name counts as dead when its slot holds no live port, for example 0x40000007 after
// slot 7 was freed; null names, set names and other kinds are not dead.
bool pm_mach_port_is_dead(mach_port_name_t name) {
  if (name == MACH_PORT_DEAD) return true;
  if (name == MACH_PORT_NULL || slot_of(name, kPort) != nullptr) return false;
  return (name & kKindMask) == kKindPort;
}

// Counts slots that hold a live port or set; slots claimed in mid-allocation or mid-destruction
// are not counted.
int pm_mach_ports_in_use() {
  int n = 0;
  for (PortSlot& slot : g_ports) n += slot.state.load() == kPort || slot.state.load() == kSet;
  return n;
}

// --- messages ------------------------------------------------------------------------------------

kern_return_t pm_mach_msg_send(const mach_msg_header_t* message) {
  // The whole message, msgh_size bytes from the header on, goes out as one datagram on the
  // destination's send end. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, EINTR restarts
  // the send, and a short write or any other error is reported as MACH_SEND_INVALID_DEST.
  if (message == nullptr || message->msgh_size < sizeof(mach_msg_header_t)) return KERN_INVALID_ARGUMENT;
  PortSlot* slot = slot_of(message->msgh_remote_port, kPort);
  if (slot == nullptr) return MACH_SEND_INVALID_DEST;
  for (;;) {
    const ssize_t n = send(slot->send_fd, message, message->msgh_size, MSG_NOSIGNAL);
    if (n == (ssize_t)message->msgh_size) return KERN_SUCCESS;
    if (n < 0 && errno == EINTR) continue;
    return MACH_SEND_INVALID_DEST;
  }
}

// Builds one pollfd per set member that is still a live port, or a single pollfd for a port;
// anything else, including a set with no live members, yields MACH_RCV_INVALID_NAME.
kern_return_t pm_mach_msg_receive(mach_port_t port_or_set, mach_msg_header_t* buffer, mach_msg_size_t buffer_size,
                                  mach_msg_size_t* required, int timeout_ms) {
  struct pollfd fds[kSetMembers];
  mach_port_t names[kSetMembers];
  int count = 0;
  if (PortSlot* set = slot_of(port_or_set, kSet)) {
    const int n = set->member_count.load(std::memory_order_acquire);
    for (int i = 0; i < n; i++)
      if (PortSlot* member = slot_of(set->members[i], kPort)) {
        fds[count] = {member->receive_fd, POLLIN, 0};
        names[count++] = set->members[i];
      }
  } else if (PortSlot* port = slot_of(port_or_set, kPort)) {
    fds[0] = {port->receive_fd, POLLIN, 0};
    names[0] = port_or_set;
    count = 1;
  }
  if (count == 0) return MACH_RCV_INVALID_NAME;
  for (;;) {
    // A timeout_ms of -1 waits without limit; after EINTR the poll restarts with the full timeout.
    const int ready = poll(fds, (nfds_t)count, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready == 0 ? MACH_RCV_TIMED_OUT : MACH_RCV_INVALID_NAME;
    // Ready members are taken in the order they were added, so when two ports are ready the
    // earlier member's message is returned and the other stays queued.
    for (int i = 0; i < count; i++) {
      if (!(fds[i].revents & POLLIN)) continue;
      ssize_t size;
      // A zero-length peek with MSG_TRUNC reports the queued message's full length without
      // consuming it, so an oversized message stays queued and *required tells the caller the size
      // needed.
      do size = recv(fds[i].fd, buffer, 0, MSG_PEEK | MSG_TRUNC);
      while (size < 0 && errno == EINTR);
      if (size < 0) return MACH_RCV_INVALID_NAME;
      if ((size_t)size > buffer_size) {
        if (required != nullptr) *required = (mach_msg_size_t)size;
        return MACH_RCV_TOO_LARGE;
      }
      do size = recv(fds[i].fd, buffer, buffer_size, 0);
      while (size < 0 && errno == EINTR);
      if (size < (ssize_t)sizeof(mach_msg_header_t)) {
        // A message too short for a header is still a message: hand over what came, zero-filled.
        memset((uint8_t*)buffer + (size > 0 ? size : 0), 0, sizeof(mach_msg_header_t) - (size > 0 ? (size_t)size : 0));
      }
      // The sender put its reply port in msgh_local_port; the receiver sees it as
      // msgh_remote_port, and msgh_local_port becomes the port the message arrived on.
      const mach_port_t reply = buffer->msgh_local_port;
      buffer->msgh_local_port = names[i];
      buffer->msgh_remote_port = reply;
      // msgh_size becomes the number of bytes actually received rather than the sender's claim, so
      // later parsing stays within the data.
      buffer->msgh_size = (mach_msg_size_t)(size > 0 ? size : 0);
      return KERN_SUCCESS;
    }
  }
}

// --- exception ports -----------------------------------------------------------------------------

kern_return_t task_swap_exception_ports(task_t task, exception_mask_t mask, mach_port_t new_port,
                                        exception_behavior_t behavior, thread_state_flavor_t flavor,
                                        exception_mask_t* masks, mach_msg_type_number_t* count, mach_port_t* ports,
                                        exception_behavior_t* behaviors, thread_state_flavor_t* flavors) {
  // For each type from 1 up to, but not including, EXC_TYPES_COUNT whose bit is in mask, the old
  // registration may be reported and the new one is stored, port last; types outside mask keep
  // their registrations. A null new_port disables a type, since fault_to_exception skips null
  // ports.
  if (task != mach_task_self()) return KERN_INVALID_TASK;
  mach_msg_type_number_t found = 0;
  // Reporting needs masks, ports, behaviors and flavors all supplied together with count; a null
  // count gives capacity 0, so nothing is reported. Once capacity entries are used, old
  // registrations that match none of them go unreported.
  const mach_msg_type_number_t capacity = count != nullptr ? *count : 0;
  for (uint32_t type = 1; type < EXC_TYPES_COUNT; type++) {
    if (!(mask & (1u << type))) continue;
    ExceptionEntry& entry = g_task_ports[type];
    const mach_port_t old_port = entry.port.load();
    if (old_port != MACH_PORT_NULL && masks != nullptr) {
      // Registrations that share port, behavior and flavor are reported once with their masks joined.
      mach_msg_type_number_t i = 0;
      for (; i < found; i++)
        if (ports[i] == old_port && behaviors[i] == entry.behavior.load() && flavors[i] == entry.flavor.load()) break;
      if (i == found && found < capacity) {
        masks[found] = 0;
        ports[found] = old_port;
        behaviors[found] = entry.behavior.load();
        flavors[found] = entry.flavor.load();
        if (PortSlot* slot = slot_of(old_port, kPort))
          slot->send_refs.fetch_add(1);  // the caller receives a send right to it
        found++;
      }
      // For example, types 1 and 2 both registered to port P with the same behavior and flavor
      // give one entry with masks[0] = (1 << 1) | (1 << 2) = 6.
      if (i < found) masks[i] |= 1u << type;
    }
    entry.behavior.store(behavior);
    entry.flavor.store(flavor);
    entry.port.store(new_port, std::memory_order_release);
  }
  if (count != nullptr) *count = found;
  return KERN_SUCCESS;
}

// Works like the swap without reporting, so no send rights are added for the replaced ports.
kern_return_t task_set_exception_ports(task_t task, exception_mask_t mask, mach_port_t new_port,
                                       exception_behavior_t behavior, thread_state_flavor_t flavor) {
  return task_swap_exception_ports(task, mask, new_port, behavior, flavor, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Returns the context published for tid by a thread inside fault_to_exception, or null when that
// thread is not raising.
const ucontext_t* pm_mach_exception_context(pid_t tid) {
  for (RaisingThread& slot : g_raising)
    if (slot.tid.load(std::memory_order_acquire) == tid) return slot.context;
  return nullptr;
}

// True while any raising-thread entry is in use, including one that is still being filled.
bool pm_mach_exception_awaiting_answer() {
  for (RaisingThread& slot : g_raising)
    if (slot.tid.load(std::memory_order_acquire) != 0) return true;
  return false;
}

// Works only for a thread currently waiting in fault_to_exception and reads the registers from its
// published signal context. x86_THREAD_STATE64 yields the bare registers; x86_THREAD_STATE puts a
// two-word header of flavor and count first. *count must have room for the header plus
// x86_THREAD_STATE64_COUNT words, or the call fails.
kern_return_t thread_get_state(thread_t thread, thread_state_flavor_t flavor, natural_t* state,
                               mach_msg_type_number_t* count) {
  const ucontext_t* context = pm_mach_exception_context(pm_thread_tid(thread));
  if (context == nullptr) return KERN_INVALID_ARGUMENT;
  const mach_msg_type_number_t header = flavor == x86_THREAD_STATE ? 2 : 0;
  if ((flavor != x86_THREAD_STATE64 && flavor != x86_THREAD_STATE) || *count < header + x86_THREAD_STATE64_COUNT)
    return KERN_INVALID_ARGUMENT;
  const greg_t* g = context->uc_mcontext.gregs;
  // Linux packs cs, gs and fs as 16-bit fields at bits 0, 16 and 32 of REG_CSGSFS; they are taken
  // out in the order cs, fs, gs to follow the Mach x86_thread_state64 layout used by the whole
  // list.
  const uint64_t cs_gs_fs = (uint64_t)g[REG_CSGSFS];
  const uint64_t regs[21] = {(uint64_t)g[REG_RAX], (uint64_t)g[REG_RBX],      (uint64_t)g[REG_RCX],
                             (uint64_t)g[REG_RDX], (uint64_t)g[REG_RDI],      (uint64_t)g[REG_RSI],
                             (uint64_t)g[REG_RBP], (uint64_t)g[REG_RSP],      (uint64_t)g[REG_R8],
                             (uint64_t)g[REG_R9],  (uint64_t)g[REG_R10],      (uint64_t)g[REG_R11],
                             (uint64_t)g[REG_R12], (uint64_t)g[REG_R13],      (uint64_t)g[REG_R14],
                             (uint64_t)g[REG_R15], (uint64_t)g[REG_RIP],      (uint64_t)g[REG_EFL],
                             cs_gs_fs & 0xffff,    (cs_gs_fs >> 32) & 0xffff, (cs_gs_fs >> 16) & 0xffff};
  if (header != 0) {
    state[0] = x86_THREAD_STATE64;
    state[1] = x86_THREAD_STATE64_COUNT;
  }
  // The 21 64-bit values are copied as 168 raw bytes after the header.
  memcpy(state + header, regs, sizeof regs);
  *count = header + x86_THREAD_STATE64_COUNT;
  return KERN_SUCCESS;
}

// --- raise routines ------------------------------------------------------------------------------

kern_return_t mach_exception_raise(mach_port_t port, thread_t thread, task_t task, exception_type_t type,
                                   const mach_exception_data_type_t* codes, mach_msg_type_number_t count) {
  // Ids 2401 to 2403 are the default, state and state-identity forms with 32-bit codes; ids 2405
  // to 2407 are the same forms with 64-bit codes. Only the identity forms carry thread and task
  // ports.
  return raise_message<int64_t>(port, 2405, true, false, thread, task, type, codes, count, nullptr, nullptr, 0, nullptr,
                                nullptr);
}
kern_return_t exception_raise(mach_port_t port, thread_t thread, task_t task, exception_type_t type,
                              const exception_data_type_t* codes, mach_msg_type_number_t count) {
  return raise_message<int32_t>(port, 2401, true, false, thread, task, type, codes, count, nullptr, nullptr, 0, nullptr,
                                nullptr);
}
kern_return_t mach_exception_raise_state(mach_port_t port, exception_type_t type,
                                         const mach_exception_data_type_t* codes, mach_msg_type_number_t count,
                                         thread_state_flavor_t* flavor, const natural_t* in_state,
                                         mach_msg_type_number_t in_count, natural_t* out_state,
                                         mach_msg_type_number_t* out_count) {
  // State-only forms send no port descriptors, so thread and task are passed as 0 and never used.
  return raise_message<int64_t>(port, 2406, false, true, 0, 0, type, codes, count, flavor, in_state, in_count,
                                out_state, out_count);
}
kern_return_t exception_raise_state(mach_port_t port, exception_type_t type, const exception_data_type_t* codes,
                                    mach_msg_type_number_t count, thread_state_flavor_t* flavor,
                                    const natural_t* in_state, mach_msg_type_number_t in_count, natural_t* out_state,
                                    mach_msg_type_number_t* out_count) {
  return raise_message<int32_t>(port, 2402, false, true, 0, 0, type, codes, count, flavor, in_state, in_count,
                                out_state, out_count);
}
kern_return_t mach_exception_raise_state_identity(mach_port_t port, thread_t thread, task_t task, exception_type_t type,
                                                  const mach_exception_data_type_t* codes, mach_msg_type_number_t count,
                                                  thread_state_flavor_t* flavor, const natural_t* in_state,
                                                  mach_msg_type_number_t in_count, natural_t* out_state,
                                                  mach_msg_type_number_t* out_count) {
  return raise_message<int64_t>(port, 2407, true, true, thread, task, type, codes, count, flavor, in_state, in_count,
                                out_state, out_count);
}
kern_return_t exception_raise_state_identity(mach_port_t port, thread_t thread, task_t task, exception_type_t type,
                                             const exception_data_type_t* codes, mach_msg_type_number_t count,
                                             thread_state_flavor_t* flavor, const natural_t* in_state,
                                             mach_msg_type_number_t in_count, natural_t* out_state,
                                             mach_msg_type_number_t* out_count) {
  return raise_message<int32_t>(port, 2403, true, true, thread, task, type, codes, count, flavor, in_state, in_count,
                                out_state, out_count);
}

// Decodes a request in the layout raise_message writes, with every read bounded by msgh_size.
// Returns false for an id outside the six exception ids, or for a message that ends early or
// claims too many codes or state words; fields a form lacks stay zero.
bool pm_exception_request_parse(const mach_msg_header_t* message, pm_exception_request* request) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(message);
  const size_t size = message->msgh_size;
  const mach_msg_id_t id = message->msgh_id;
  const bool wide = id >= 2405 && id <= 2407;
  const int form = wide ? id - 2405 : id - 2401;  // 0 default, 1 state, 2 state identity
  if (form < 0 || form > 2) return false;
  memset(request, 0, sizeof *request);
  request->id = id;
  // After pm_mach_msg_receive, msgh_remote_port holds the sender's reply port, which
  // pm_exception_reply answers on.
  request->reply_port = message->msgh_remote_port;
  size_t at = 24;
  auto get = [&](void* out, size_t n) {
    if (at + n > size) return false;
    memcpy(out, bytes + at, n);
    at += n;
    return true;
  };
  // For a 2407 request with two codes, the fields fall at thread 28, task 40, NDR 52, type 60,
  // code count 64, codes 68 and 76, flavor 84, state count 88 and state words from 92.
  if (form != 1) {
    uint32_t descriptors = 0, ignored[2];
    if (!get(&descriptors, 4) || !get(&request->thread, 4) || !get(ignored, 8) || !get(&request->task, 4) ||
        !get(ignored, 8))
      return false;
  }
  uint64_t ndr;
  if (!get(&ndr, 8) || !get(&request->type, 4) || !get(&request->code_count, 4)) return false;
  if (request->code_count > 2) return false;
  for (mach_msg_type_number_t i = 0; i < request->code_count; i++) {
    if (wide) {
      if (!get(&request->codes[i], 8)) return false;
    } else {
      int32_t code;
      if (!get(&code, 4)) return false;
      // 32-bit codes are sign-extended into the 64-bit code slots.
      request->codes[i] = code;
    }
  }
  if (form != 0) {
    if (!get(&request->flavor, 4) || !get(&request->state_count, 4) || request->state_count > PM_THREAD_STATE_MAX ||
        !get(request->state, 4 * (size_t)request->state_count))
      return false;
  }
  return true;
}

// Answers on the request's reply port with id + 100, the NDR record and the result at offset 32,
// and for the state ids the flavor and state words held in request. The buffer holds the 44 fixed
// bytes plus the largest state count that parse accepts.
kern_return_t pm_exception_reply(const pm_exception_request* request, kern_return_t result) {
  alignas(8) uint8_t buffer[48 + 4 * PM_THREAD_STATE_MAX];
  Builder b = {buffer, sizeof(mach_msg_header_t), sizeof buffer};
  b.put<uint64_t>(1);
  b.put<int32_t>(result);
  const bool with_state = request->id == 2406 || request->id == 2407 || request->id == 2402 || request->id == 2403;
  if (with_state) {
    b.put<int32_t>(request->flavor);
    b.put<uint32_t>(request->state_count);
    for (mach_msg_type_number_t i = 0; i < request->state_count; i++) b.put<natural_t>(request->state[i]);
  }
  const mach_msg_header_t header = {
      MACH_MSG_TYPE_MOVE_SEND_ONCE, (mach_msg_size_t)b.size, request->reply_port, MACH_PORT_NULL, 0, request->id + 100};
  memcpy(buffer, &header, sizeof header);
  // Fails with MACH_SEND_INVALID_DEST when the reply port no longer exists.
  return pm_mach_msg_send(reinterpret_cast<mach_msg_header_t*>(buffer));
}

// --- fault signals become exception messages ------------------------------------------------------

namespace {

// Fault signals routed to exception ports; the dispositions they had before install are kept in
// g_previous_fault_actions, indexed by signal number.
const int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
struct sigaction g_previous_fault_actions[NSIG];
std::atomic<bool> g_delivery_installed{false};

// An si_code above zero marks a signal generated by the kernel, as opposed to one sent by kill,
// raise or sigqueue.
bool kernel_fault(const siginfo_t* info) { return info != nullptr && info->si_code > 0; }

// What the kernel does when no exception handler took the fault: the signal's own handling.
void deliver_signal(int signo, siginfo_t* info, void* uap) {
  // A previous handler of either form is called directly, as if it had been installed.
  const struct sigaction& previous = g_previous_fault_actions[signo];
  if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signo, info, uap);
    return;
  }
  if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
      previous.sa_handler != nullptr) {
    previous.sa_handler(signo);
    return;
  }
  // An ignored signal that was sent, rather than generated by the kernel, is dropped. Otherwise
  // the default disposition is installed for good: a sent signal is raised again at once, while
  // for a kernel fault the handler returns, and if the fault recurs it takes the default action.
  if (previous.sa_handler == SIG_IGN && !kernel_fault(info)) return;
  struct sigaction default_action;
  memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  sigaction(signo, &default_action, nullptr);
  if (!kernel_fault(info)) raise(signo);
}

// Runs on the faulting thread inside the signal handler and saves errno around everything it
// calls. SIGSEGV and SIGBUS become EXC_BAD_ACCESS with a kern_return_t first code; the other
// signals keep si_code, and the second code is always the fault address. For example, SEGV_MAPERR
// at 0x10 gives {KERN_INVALID_ADDRESS, 0x10}.
void fault_to_exception(int signo, siginfo_t* info, void* uap) {
  const int saved_errno = errno;
  exception_type_t type = 0;
  int64_t codes[2] = {info->si_code, (int64_t)(uintptr_t)info->si_addr};
  switch (signo) {
    case SIGSEGV:
      type = EXC_BAD_ACCESS;
      codes[0] = info->si_code == SEGV_MAPERR ? KERN_INVALID_ADDRESS : KERN_PROTECTION_FAILURE;
      break;
    case SIGBUS:
      type = EXC_BAD_ACCESS;
      codes[0] = KERN_MEMORY_ERROR;
      break;
    case SIGILL: type = EXC_BAD_INSTRUCTION; break;
    case SIGFPE: type = EXC_ARITHMETIC; break;
    case SIGTRAP: type = EXC_BREAKPOINT; break;
    default: break;
  }
  const ExceptionEntry* entry = type > 0 ? &g_task_ports[type] : nullptr;
  const mach_port_t port = entry != nullptr ? entry->port.load(std::memory_order_acquire) : MACH_PORT_NULL;
  kern_return_t kr = KERN_FAILURE;
  // Without a live registered port, the signal goes straight to its previous handling. The context
  // is published before raising so the handler on the other side can call thread_get_state on this
  // thread while it waits.
  if (port != MACH_PORT_NULL && !pm_mach_port_is_dead(port)) {
    publish_context(static_cast<const ucontext_t*>(uap));
    const exception_behavior_t behavior = entry->behavior.load();
    // MACH_EXCEPTION_CODES in the behavior selects the 64-bit-code messages; the 32-bit forms get
    // truncated codes, losing the upper half of a 64-bit fault address.
    const bool wide = (behavior & MACH_EXCEPTION_CODES) != 0;
    const exception_behavior_t base = behavior & ~MACH_EXCEPTION_CODES;
    const int32_t narrow[2] = {(int32_t)codes[0], (int32_t)codes[1]};
    const thread_t thread = mach_thread_self();
    if (base == EXCEPTION_DEFAULT) {
      kr = wide ? mach_exception_raise(port, thread, mach_task_self(), type, codes, 2)
                : exception_raise(port, thread, mach_task_self(), type, narrow, 2);
    } else {
      thread_state_flavor_t flavor = entry->flavor.load();
      natural_t state[PM_THREAD_STATE_MAX];
      mach_msg_type_number_t count = PM_THREAD_STATE_MAX;
      natural_t out[PM_THREAD_STATE_MAX];
      mach_msg_type_number_t out_count = PM_THREAD_STATE_MAX;
      // If thread_get_state refuses the registered flavor, or the behavior is neither state form,
      // no message is sent and kr stays KERN_FAILURE.
      if (thread_get_state(thread, flavor, state, &count) == KERN_SUCCESS) {
        if (base == EXCEPTION_STATE_IDENTITY)
          kr = wide ? mach_exception_raise_state_identity(port, thread, mach_task_self(), type, codes, 2, &flavor,
                                                          state, count, out, &out_count)
                    : exception_raise_state_identity(port, thread, mach_task_self(), type, narrow, 2, &flavor, state,
                                                     count, out, &out_count);
        else if (base == EXCEPTION_STATE)
          kr = wide ? mach_exception_raise_state(port, type, codes, 2, &flavor, state, count, out, &out_count)
                    : exception_raise_state(port, type, narrow, 2, &flavor, state, count, out, &out_count);
      }
    }
    // Withdrawn after the answer so that the published context never outlives this handler frame.
    withdraw_context();
  }
  // Only a KERN_SUCCESS answer counts as handled; the handler then returns and the thread resumes
  // in its interrupted context.
  if (kr != KERN_SUCCESS) deliver_signal(signo, info, uap);
  errno = saved_errno;
}

}  // namespace

// True when the disposition saved at install was the default; false for signal numbers out of
// range.
bool pm_mach_unanswered_fault_takes_default_action(int signo) {
  if (signo <= 0 || signo >= NSIG) return false;
  const struct sigaction& previous = g_previous_fault_actions[signo];
  return (previous.sa_flags & SA_SIGINFO) ? previous.sa_sigaction == nullptr : previous.sa_handler == SIG_DFL;
}

// Installs fault_to_exception for the five fault signals once per process and saves each previous
// disposition for deliver_signal; later calls return true at once. SA_ONSTACK lets the handler run
// on an alternate signal stack where the thread has one, which a stack-overflow fault needs.
bool pm_mach_exception_delivery_install() {
  bool expected = false;
  if (!g_delivery_installed.compare_exchange_strong(expected, true)) return true;
  for (int signo : kFaultSignals) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = fault_to_exception;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (sigaction(signo, &action, &g_previous_fault_actions[signo]) != 0) return false;
  }
  return true;
}
