/*
 * Implements the frame register set the unwinder reads and writes for 32-bit x86 and x86-64. The
 * flavor set by BCpmcrash_async_thread_state_init decides every later access. Getters and setters
 * route an engine register number through slot32 or slot64 to its field in the register layout,
 * while valid_regs keeps one bit per engine number marking which fields hold a known value. Name
 * tables and DWARF tables translate the same numbers for logs and for unwind info, with the 32-bit
 * DWARF table chosen by the image's numbering. A state must be initialised first, since is_32bit
 * reads the flavor.
 */
#include "PMCrashReporter/Source/pmcrash_async_thread_state.h"

#include "PMCrashReporter/Source/pmcrash_unwind_log.h"

namespace {

// Any flavor other than the 32-bit one is handled as 64-bit by every caller.
bool is_32bit(const pmcrash_async_thread_state_t* state) {
  return state->thread_state.flavor == PMCRASH_X86_THREAD_STATE32;
}

// Slot of an engine register inside the 64-bit register set.
uint64_t* slot64(pmcrash_async_thread_state_t* state, pmcrash_regnum_t regnum) {
  // Engine numbers without a field return nullptr, which get_reg reads as 0 and set_reg ignores.
  pmcrash_x86_thread_state64* ts = &state->thread_state.uts.ts64;
  switch (regnum) {
    case PMCRASH_X86_64_RIP: return &ts->rip;
    case PMCRASH_X86_64_RBP: return &ts->rbp;
    case PMCRASH_X86_64_RSP: return &ts->rsp;
    case PMCRASH_X86_64_RAX: return &ts->rax;
    case PMCRASH_X86_64_RBX: return &ts->rbx;
    case PMCRASH_X86_64_RCX: return &ts->rcx;
    case PMCRASH_X86_64_RDX: return &ts->rdx;
    case PMCRASH_X86_64_RDI: return &ts->rdi;
    case PMCRASH_X86_64_RSI: return &ts->rsi;
    case PMCRASH_X86_64_R8: return &ts->r8;
    case PMCRASH_X86_64_R9: return &ts->r9;
    case PMCRASH_X86_64_R10: return &ts->r10;
    case PMCRASH_X86_64_R11: return &ts->r11;
    case PMCRASH_X86_64_R12: return &ts->r12;
    case PMCRASH_X86_64_R13: return &ts->r13;
    case PMCRASH_X86_64_R14: return &ts->r14;
    case PMCRASH_X86_64_R15: return &ts->r15;
    case PMCRASH_X86_64_RFLAGS: return &ts->rflags;
    case PMCRASH_X86_64_CS: return &ts->cs;
    case PMCRASH_X86_64_FS: return &ts->fs;
    case PMCRASH_X86_64_GS: return &ts->gs;
    default: return nullptr;
  }
}

// TRAPNO is kept in the exception state rather than the thread state, so reads and writes of it go
// there.
uint32_t* slot32(pmcrash_async_thread_state_t* state, pmcrash_regnum_t regnum) {
  pmcrash_x86_thread_state32* ts = &state->thread_state.uts.ts32;
  switch (regnum) {
    case PMCRASH_X86_EIP: return &ts->eip;
    case PMCRASH_X86_EBP: return &ts->ebp;
    case PMCRASH_X86_ESP: return &ts->esp;
    case PMCRASH_X86_EAX: return &ts->eax;
    case PMCRASH_X86_EDX: return &ts->edx;
    case PMCRASH_X86_ECX: return &ts->ecx;
    case PMCRASH_X86_EBX: return &ts->ebx;
    case PMCRASH_X86_ESI: return &ts->esi;
    case PMCRASH_X86_EDI: return &ts->edi;
    case PMCRASH_X86_EFLAGS: return &ts->eflags;
    case PMCRASH_X86_TRAPNO: return &state->exception_state.ues.es32.trapno;
    case PMCRASH_X86_CS: return &ts->cs;
    case PMCRASH_X86_DS: return &ts->ds;
    case PMCRASH_X86_ES: return &ts->es;
    case PMCRASH_X86_FS: return &ts->fs;
    case PMCRASH_X86_GS: return &ts->gs;
    default: return nullptr;
  }
}

// Indexed directly by engine number, so entries must stay in enum order; get_reg_name bounds the
// index by the register count, which equals the array size.
const char* const kNames64[PMCRASH_X86_64_REG_COUNT] = {"rip", "rbp", "rsp", "rax",    "rbx", "rcx", "rdx",
                                                        "rdi", "rsi", "r8",  "r9",     "r10", "r11", "r12",
                                                        "r13", "r14", "r15", "rflags", "cs",  "fs",  "gs"};

const char* const kNames32[PMCRASH_X86_REG_COUNT] = {"eip", "ebp",    "esp",    "eax", "edx", "ecx", "ebx", "esi",
                                                     "edi", "eflags", "trapno", "cs",  "ds",  "es",  "fs",  "gs"};

// Pairs a DWARF register number with the engine number it names.
struct dwarf_map_entry {
  uint64_t dwarf;
  pmcrash_regnum_t reg;
};

// The DWARF order differs from the engine order: 1 is rdx and 2 is rcx, 4 and 5 are rsi and rdi,
// and flags and segment registers sit between 49 and 55. Numbers absent from the table do not map.
const dwarf_map_entry kDwarf64[] = {
    {0, PMCRASH_X86_64_RAX},     {1, PMCRASH_X86_64_RDX},  {2, PMCRASH_X86_64_RCX},  {3, PMCRASH_X86_64_RBX},
    {4, PMCRASH_X86_64_RSI},     {5, PMCRASH_X86_64_RDI},  {6, PMCRASH_X86_64_RBP},  {7, PMCRASH_X86_64_RSP},
    {8, PMCRASH_X86_64_R8},      {9, PMCRASH_X86_64_R9},   {10, PMCRASH_X86_64_R10}, {11, PMCRASH_X86_64_R11},
    {12, PMCRASH_X86_64_R12},    {13, PMCRASH_X86_64_R13}, {14, PMCRASH_X86_64_R14}, {15, PMCRASH_X86_64_R15},
    {49, PMCRASH_X86_64_RFLAGS}, {51, PMCRASH_X86_64_CS},  {54, PMCRASH_X86_64_FS},  {55, PMCRASH_X86_64_GS},
};

// The Mach-O i386 numbering: ebp 4, esp 5.
const dwarf_map_entry kDwarf32MachO[] = {
    {0, PMCRASH_X86_EAX}, {1, PMCRASH_X86_ECX}, {2, PMCRASH_X86_EDX}, {3, PMCRASH_X86_EBX}, {4, PMCRASH_X86_EBP},
    {5, PMCRASH_X86_ESP}, {6, PMCRASH_X86_ESI}, {7, PMCRASH_X86_EDI}, {8, PMCRASH_X86_EIP},
};

// The i386 ELF psABI numbering: esp 4, ebp 5.
const dwarf_map_entry kDwarf32Elf[] = {
    {0, PMCRASH_X86_EAX}, {1, PMCRASH_X86_ECX}, {2, PMCRASH_X86_EDX}, {3, PMCRASH_X86_EBX}, {4, PMCRASH_X86_ESP},
    {5, PMCRASH_X86_EBP}, {6, PMCRASH_X86_ESI}, {7, PMCRASH_X86_EDI}, {8, PMCRASH_X86_EIP},
};

// Linear scan; no DWARF number repeats within a table, so the first match is the only one. On a
// miss it returns false and leaves reg untouched.
template <size_t N>
bool lookup_dwarf(const dwarf_map_entry (&table)[N], uint64_t dwarf, pmcrash_regnum_t* reg) {
  for (const dwarf_map_entry& e : table) {
    if (e.dwarf == dwarf) {
      *reg = e.reg;
      return true;
    }
  }
  return false;
}

// Reverse lookup. Each engine number appears at most once per table, and unlisted registers such
// as trapno return false with dwarf untouched.
template <size_t N>
bool lookup_reg(const dwarf_map_entry (&table)[N], pmcrash_regnum_t reg, uint64_t* dwarf) {
  for (const dwarf_map_entry& e : table) {
    if (e.reg == reg) {
      *dwarf = e.dwarf;
      return true;
    }
  }
  return false;
}

}  // namespace

pmcrash_error_t BCpmcrash_async_thread_state_init(pmcrash_async_thread_state_t* state, uint32_t cpu_type) {
  // Zeroing first means valid_regs and ip_is_exact start at 0 and every register reads 0 until
  // set. An unsupported cpu_type returns NOTSUP with the state still zeroed.
  BCpmcrash_async_memset(state, 0, sizeof(*state));
  state->stack_direction = PMCRASH_ASYNC_THREAD_STACK_DIRECTION_DOWN;
  switch (cpu_type) {
    case PMCRASH_CPU_TYPE_X86:
      state->thread_state.flavor = PMCRASH_X86_THREAD_STATE32;
      state->thread_state.count = PMCRASH_X86_THREAD_STATE32_COUNT;
      state->exception_state.flavor = PMCRASH_X86_EXCEPTION_STATE32;
      state->exception_state.count = PMCRASH_X86_EXCEPTION_STATE32_COUNT;
      // greg_size is 4 here and 8 for x86-64, the register width in bytes for this flavor.
      state->greg_size = 4;
      return PMCRASH_ERR_NONE;
    case PMCRASH_CPU_TYPE_X86_64:
      state->thread_state.flavor = PMCRASH_X86_THREAD_STATE64;
      state->thread_state.count = PMCRASH_X86_THREAD_STATE64_COUNT;
      state->exception_state.flavor = PMCRASH_X86_EXCEPTION_STATE64;
      state->exception_state.count = PMCRASH_X86_EXCEPTION_STATE64_COUNT;
      state->greg_size = 8;
      return PMCRASH_ERR_NONE;
    default: return PMCRASH_ERR_NOTSUP;
  }
}

void BCpmcrash_async_thread_state_copy(pmcrash_async_thread_state_t* dest, const pmcrash_async_thread_state_t* source) {
  // Copies every field, valid mask and ip_is_exact included, so dest becomes a separate frame that
  // can change without affecting source.
  BCpmcrash_async_memcpy(dest, source, sizeof(*dest));
}

// Only the mask is cleared: field values stay and get_reg still returns them, so callers must
// check has_reg.
void BCpmcrash_async_thread_state_clear_all_regs(pmcrash_async_thread_state_t* state) { state->valid_regs = 0; }

uint32_t BCpmcrash_async_thread_state_get_stackdir(const pmcrash_async_thread_state_t* state) {
  return state->stack_direction;
}

uint64_t BCpmcrash_async_thread_state_get_greg_size(const pmcrash_async_thread_state_t* state) {
  return state->greg_size;
}

bool BCpmcrash_async_thread_state_has_reg(const pmcrash_async_thread_state_t* state, pmcrash_regnum_t regnum) {
  // Numbers from 64 up have no bit in the mask; they read as absent instead of shifting out of
  // range.
  if (regnum >= 64) return false;
  return (state->valid_regs & (1ULL << regnum)) != 0;
}

void BCpmcrash_async_thread_state_clear_reg(pmcrash_async_thread_state_t* state, pmcrash_regnum_t regnum) {
  if (regnum < 64) state->valid_regs &= ~(1ULL << regnum);
}

uint64_t BCpmcrash_async_thread_state_get_reg(const pmcrash_async_thread_state_t* state, pmcrash_regnum_t regnum) {
  // slot32 and slot64 take a mutable state so that set_reg can share them; here the result is only
  // read.
  auto* mutable_state = const_cast<pmcrash_async_thread_state_t*>(state);
  if (is_32bit(state)) {
    const uint32_t* slot = slot32(mutable_state, regnum);
    // A 32-bit value is zero-extended. An unknown number reads 0, which looks the same as a stored
    // zero, so validity must come from has_reg.
    return slot ? *slot : 0;
  }
  const uint64_t* slot = slot64(mutable_state, regnum);
  return slot ? *slot : 0;
}

void BCpmcrash_async_thread_state_set_reg(pmcrash_async_thread_state_t* state, pmcrash_regnum_t regnum,
                                          uint64_t value) {
  // The valid bit is set only when a slot exists, so an unknown number changes nothing. In 32-bit
  // mode the value is truncated: 0x100000004 stores 4.
  if (is_32bit(state)) {
    uint32_t* slot = slot32(state, regnum);
    if (slot == nullptr) return;
    *slot = static_cast<uint32_t>(value);
  } else {
    uint64_t* slot = slot64(state, regnum);
    if (slot == nullptr) return;
    *slot = value;
  }
  state->valid_regs |= 1ULL << regnum;
}

const char* BCpmcrash_async_thread_state_get_reg_name(const pmcrash_async_thread_state_t* state,
                                                      pmcrash_regnum_t regnum) {
  if (regnum >= BCpmcrash_async_thread_state_get_reg_count(state)) {
    PMUNWIND_LOG("Missing register name for register id: %d", (int)regnum);
    return "???";
  }
  return is_32bit(state) ? kNames32[regnum] : kNames64[regnum];
}

size_t BCpmcrash_async_thread_state_get_reg_count(const pmcrash_async_thread_state_t* state) {
  return is_32bit(state) ? (size_t)PMCRASH_X86_REG_COUNT : (size_t)PMCRASH_X86_64_REG_COUNT;
}

// Keeps only the registers a callee preserves under the System V calling convention, stack pointer
// included, and marks every other register unknown; the instruction pointer loses its bit too.
// Values stay in their fields, but has_reg reports them absent.
void BCpmcrash_async_thread_state_clear_volatile_regs(pmcrash_async_thread_state_t* state) {
  uint64_t keep;
  if (is_32bit(state)) {
    keep = (1ULL << PMCRASH_X86_EBX) | (1ULL << PMCRASH_X86_EBP) | (1ULL << PMCRASH_X86_ESI) |
           (1ULL << PMCRASH_X86_EDI) | (1ULL << PMCRASH_X86_ESP);
  } else {
    keep = (1ULL << PMCRASH_X86_64_RBX) | (1ULL << PMCRASH_X86_64_RSP) | (1ULL << PMCRASH_X86_64_RBP) |
           (1ULL << PMCRASH_X86_64_R12) | (1ULL << PMCRASH_X86_64_R13) | (1ULL << PMCRASH_X86_64_R14) |
           (1ULL << PMCRASH_X86_64_R15);
  }
  state->valid_regs &= keep;
}

bool BCpmcrash_async_thread_state_map_dwarf_to_reg_for(const pmcrash_async_thread_state_t* state,
                                                       pmcrash_dwarf_regmap_t map, uint64_t dwarf_reg,
                                                       pmcrash_regnum_t* regnum) {
  // The 64-bit table serves every image, so map only picks between the 32-bit tables, and any
  // value other than ELF selects Mach-O. Example: DWARF 4 gives ebp under Mach-O and esp under
  // ELF.
  if (!is_32bit(state)) return lookup_dwarf(kDwarf64, dwarf_reg, regnum);
  if (map == PMCRASH_DWARF_REGMAP_ELF) return lookup_dwarf(kDwarf32Elf, dwarf_reg, regnum);
  return lookup_dwarf(kDwarf32MachO, dwarf_reg, regnum);
}

bool BCpmcrash_async_thread_state_map_reg_to_dwarf_for(const pmcrash_async_thread_state_t* state,
                                                       pmcrash_dwarf_regmap_t map, pmcrash_regnum_t regnum,
                                                       uint64_t* dwarf_reg) {
  // The same choice in reverse: on 32-bit x86, ebp maps to 4 under Mach-O and 5 under ELF.
  if (!is_32bit(state)) return lookup_reg(kDwarf64, regnum, dwarf_reg);
  if (map == PMCRASH_DWARF_REGMAP_ELF) return lookup_reg(kDwarf32Elf, regnum, dwarf_reg);
  return lookup_reg(kDwarf32MachO, regnum, dwarf_reg);
}

bool BCpmcrash_async_thread_state_map_dwarf_to_reg(const pmcrash_async_thread_state_t* state, uint64_t dwarf_reg,
                                                   pmcrash_regnum_t* regnum) {
  // Fixed to the Mach-O numbering, which only changes the result on 32-bit x86.
  return BCpmcrash_async_thread_state_map_dwarf_to_reg_for(state, PMCRASH_DWARF_REGMAP_MACHO, dwarf_reg, regnum);
}

bool BCpmcrash_async_thread_state_map_reg_to_dwarf(const pmcrash_async_thread_state_t* state, pmcrash_regnum_t regnum,
                                                   uint64_t* dwarf_reg) {
  return BCpmcrash_async_thread_state_map_reg_to_dwarf_for(state, PMCRASH_DWARF_REGMAP_MACHO, regnum, dwarf_reg);
}
