// The register-rule table of the DWARF call-frame model: runs call-frame programs (a CIE's
// initial instructions, then an FDE's instructions) up to a target PC and applies the resulting
// rules to a thread state to produce the caller's frame. Fixed storage; lives on the stack.
#pragma once

#include <cstdint>

#include "PMCrashReporter/Source/pmcrash_async_dwarf_cfi.hpp"
#include "PMCrashReporter/Source/pmcrash_async_dwarf_expression.hpp"
#include "PMCrashReporter/Source/pmcrash_async_thread_state.h"

// Recovery rules a register can carry in the table. Each rule is stored together with one
// machine_ptr operand, and the explicit values keep the numbering fixed.
typedef enum {
  PMCRASH_DWARF_CFA_REG_RULE_OFFSET = 0,
  PMCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET = 1,
  PMCRASH_DWARF_CFA_REG_RULE_REGISTER = 2,
  PMCRASH_DWARF_CFA_REG_RULE_EXPRESSION = 3,
  PMCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION = 4,
  PMCRASH_DWARF_CFA_REG_RULE_SAME_VALUE = 5,
  // DW_CFA_undefined: the register cannot be recovered. For the return-address column this
  // marks the outermost frame of a stack.
  PMCRASH_DWARF_CFA_REG_RULE_UNDEFINED = 6,
} pmcrash_dwarf_cfa_reg_rule_t;

namespace pmcrash {
namespace async {

// Kinds of CFA rule: UNDEFINED until a program sets one; REGISTER and REGISTER_SIGNED add an
// unsigned or signed offset to a register; EXPRESSION locates expression bytes by address and
// length.
typedef enum {
  DWARF_CFA_STATE_CFA_TYPE_UNDEFINED = 0,
  DWARF_CFA_STATE_CFA_TYPE_EXPRESSION = 1,
  DWARF_CFA_STATE_CFA_TYPE_REGISTER = 2,
  DWARF_CFA_STATE_CFA_TYPE_REGISTER_SIGNED = 3,
} dwarf_cfa_state_cfa_type_t;

// Upper bound on DWARF register numbers, matching the uint32_t regnum kept in rules and entries.
static constexpr uint64_t DWARF_CFA_STATE_REGNUM_MAX = UINT32_MAX;

// Tagged CFA rule in which type says which union member is valid: reg for the two register kinds,
// expression for EXPRESSION. offset and signed_offset share storage, so reading the one that type
// does not name reinterprets the same bits.
template <typename machine_ptr, typename machine_ptr_s>
struct dwarf_cfa_rule_t {
  dwarf_cfa_state_cfa_type_t type;
  union {
    struct {
      uint32_t regnum;
      union {
        machine_ptr offset;
        machine_ptr_s signed_offset;
      };
    } reg;
    struct {
      uint64_t address;
      uint64_t length;
    } expression;
  };
};

template <typename machine_ptr, typename machine_ptr_s>
class dwarf_cfa_state_iterator;

// Register-rule table with a stack of up to six levels for remember and restore. Every level draws
// from one pool of 100 entries linked by uint8_t indices, and each level hashes its rules into 14
// bucket chains by regnum % kBuckets. The accessors see only the level at depth_.
template <typename machine_ptr, typename machine_ptr_s>
class dwarf_cfa_state {
 public:
  // Pool shared by all levels: push_state copies every rule of the current level, so nested pushes
  // over a large rule set can use it up.
  static constexpr uint8_t kPoolSize = 100;
  static constexpr uint8_t kMaxDepth = 5;  // six levels in all
  // A register's bucket is regnum % 14; for example, registers 30 and 16 both land in bucket 2 and
  // share one chain.
  static constexpr uint8_t kBuckets = 14;
  // End-of-chain and empty marker. It must stay above every pool index, so kPoolSize has to stay
  // below 255.
  static constexpr uint8_t kNil = 255;

  typedef dwarf_cfa_rule_t<machine_ptr, machine_ptr_s> cfa_rule;

  // Threads all 100 entries into one free list in index order (0, 1, ..., 99, then kNil) and
  // prepares only level 0; push_state clears each higher level when it enters it.
  dwarf_cfa_state() {
    for (uint8_t i = 0; i < kPoolSize; i++) entries_[i].next = (uint8_t)(i + 1 < kPoolSize ? i + 1 : kNil);
    free_list_ = 0;
    depth_ = 0;
    register_count_[0] = 0;
    for (uint8_t b = 0; b < kBuckets; b++) buckets_[0][b] = kNil;
    cfa_[0].type = DWARF_CFA_STATE_CFA_TYPE_UNDEFINED;
  }

  // Which DWARF register numbering apply_state and expressions use (by image kind).
  void set_register_map(pmcrash_dwarf_regmap_t map) { regmap_ = map; }
  pmcrash_dwarf_regmap_t register_map() const { return regmap_; }

  // Looks the register up in its chain at the current level and, if found, overwrites its rule and
  // operand in place without changing the count. Otherwise it takes the head of the free list and
  // appends it at the chain's end. Returns false only when the pool is exhausted, and then the
  // table is unchanged.
  bool set_register(uint32_t regnum, pmcrash_dwarf_cfa_reg_rule_t rule, machine_ptr value) {
    uint8_t* head = &buckets_[depth_][regnum % kBuckets];
    uint8_t* link = head;
    while (*link != kNil) {
      entry& e = entries_[*link];
      if (e.regnum == regnum) {
        e.rule = rule;
        e.value = value;
        return true;
      }
      link = &e.next;
    }
    if (free_list_ == kNil) return false;
    const uint8_t index = free_list_;
    free_list_ = entries_[index].next;
    entries_[index].regnum = regnum;
    entries_[index].rule = rule;
    entries_[index].value = value;
    entries_[index].next = kNil;
    *link = index;
    register_count_[depth_]++;
    return true;
  }

  // Searches only the current level; on a miss it returns false and leaves *rule and *value
  // untouched.
  bool get_register_rule(uint32_t regnum, pmcrash_dwarf_cfa_reg_rule_t* rule, machine_ptr* value) const {
    for (uint8_t i = buckets_[depth_][regnum % kBuckets]; i != kNil; i = entries_[i].next) {
      if (entries_[i].regnum == regnum) {
        *rule = entries_[i].rule;
        *value = entries_[i].value;
        return true;
      }
    }
    return false;
  }

  // Unlinks the entry and pushes it onto the head of the free list, so any level can reuse it; a
  // register with no rule is a no-op.
  void remove_register(uint32_t regnum) {
    uint8_t* link = &buckets_[depth_][regnum % kBuckets];
    while (*link != kNil) {
      const uint8_t index = *link;
      if (entries_[index].regnum == regnum) {
        *link = entries_[index].next;
        entries_[index].next = free_list_;
        free_list_ = index;
        register_count_[depth_]--;
        return;
      }
      link = &entries_[index].next;
    }
  }

  uint8_t get_register_count() const { return register_count_[depth_]; }

  // Each CFA setter replaces the current level's whole rule, so the union fields of the previous
  // kind are overwritten.
  void set_cfa_register(uint32_t regnum, machine_ptr offset) {
    cfa_[depth_].type = DWARF_CFA_STATE_CFA_TYPE_REGISTER;
    cfa_[depth_].reg.regnum = regnum;
    cfa_[depth_].reg.offset = offset;
  }
  void set_cfa_register_signed(uint32_t regnum, machine_ptr_s offset) {
    cfa_[depth_].type = DWARF_CFA_STATE_CFA_TYPE_REGISTER_SIGNED;
    cfa_[depth_].reg.regnum = regnum;
    cfa_[depth_].reg.signed_offset = offset;
  }
  void set_cfa_expression(uint64_t address, uint64_t length) {
    cfa_[depth_].type = DWARF_CFA_STATE_CFA_TYPE_EXPRESSION;
    cfa_[depth_].expression.address = address;
    cfa_[depth_].expression.length = length;
  }
  // Returns a copy of the current level's rule; check type before reading the union.
  cfa_rule get_cfa_rule() const { return cfa_[depth_]; }

  // DW_CFA_remember_state: the new level starts as a copy of the current rules and CFA.
  bool push_state() {
    // Depth 5 is the last level, so the push fails there and depth stays.
    if (depth_ == kMaxDepth) return false;
    const uint8_t from = depth_;
    const uint8_t to = (uint8_t)(depth_ + 1);
    for (uint8_t b = 0; b < kBuckets; b++) buckets_[to][b] = kNil;
    register_count_[to] = 0;
    // Copies each source chain in order, so the new level's chains mirror the old ones. If the
    // pool runs out midway, the partial copy is released and depth_ is left as it was.
    for (uint8_t b = 0; b < kBuckets; b++) {
      uint8_t* tail = &buckets_[to][b];
      for (uint8_t i = buckets_[from][b]; i != kNil; i = entries_[i].next) {
        if (free_list_ == kNil) {
          release_level(to);
          return false;
        }
        const uint8_t index = free_list_;
        free_list_ = entries_[index].next;
        entries_[index].regnum = entries_[i].regnum;
        entries_[index].rule = entries_[i].rule;
        entries_[index].value = entries_[i].value;
        entries_[index].next = kNil;
        *tail = index;
        tail = &entries_[index].next;
        register_count_[to]++;
      }
    }
    // The CFA rule is copied too, so a later restore brings back both the rules and the CFA.
    cfa_[to] = cfa_[from];
    depth_ = to;
    return true;
  }

  // DW_CFA_restore_state: drops the current level (its entries go back to the pool) and
  // returns to the remembered one.
  bool pop_state() {
    // Level 0 is never dropped; popping it returns false.
    if (depth_ == 0) return false;
    release_level(depth_);
    depth_--;
    return true;
  }

  uint8_t depth() const { return depth_; }
  // Entries currently free in the pool (for tests of the pool's accounting).
  uint8_t free_count() const {
    uint8_t n = 0;
    for (uint8_t i = free_list_; i != kNil; i = entries_[i].next) n++;
    return n;
  }

  pmcrash_error_t eval_program(pmcrash_async_mobject_t* mobj, machine_ptr target_pc, machine_ptr initial_pc,
                               const pmcrash_async_dwarf_cie_info_t* cie_info,
                               const gnu_ehptr_reader<machine_ptr>* ptr_reader,
                               const BCpmcrash_async_byteorder_t* byteorder, pm_vm_address_t address,
                               pm_vm_off_t offset, pm_vm_size_t length);

  pmcrash_error_t apply_state(task_t task, const pmcrash_async_dwarf_cie_info_t* cie_info,
                              const pmcrash_async_thread_state_t* thread_state,
                              const BCpmcrash_async_byteorder_t* byteorder,
                              pmcrash_async_thread_state_t* new_thread_state);

 private:
  friend class dwarf_cfa_state_iterator<machine_ptr, machine_ptr_s>;

  // Pool slot whose next links it into either one bucket chain of one level or the free list,
  // never both.
  struct entry {
    machine_ptr value;
    uint32_t regnum;
    pmcrash_dwarf_cfa_reg_rule_t rule;
    uint8_t next;
  };

  // Returns every entry of the level to the free list, then empties the level's buckets and count.
  // depth_ is not changed here, so pop_state lowers it afterwards.
  void release_level(uint8_t level) {
    for (uint8_t b = 0; b < kBuckets; b++) {
      uint8_t i = buckets_[level][b];
      while (i != kNil) {
        const uint8_t next = entries_[i].next;
        entries_[i].next = free_list_;
        free_list_ = i;
        i = next;
      }
      buckets_[level][b] = kNil;
    }
    register_count_[level] = 0;
  }

  cfa_rule cfa_[kMaxDepth + 1];
  uint8_t register_count_[kMaxDepth + 1];
  uint8_t buckets_[kMaxDepth + 1][kBuckets];
  uint8_t depth_;
  uint8_t free_list_;
  entry entries_[kPoolSize];
  // Mach-O numbering is the default until set_register_map is called.
  pmcrash_dwarf_regmap_t regmap_ = PMCRASH_DWARF_REGMAP_MACHO;
};

// Visits the current level's rules, bucket 0 to 13, each chain in order.
template <typename machine_ptr, typename machine_ptr_s>
class dwarf_cfa_state_iterator {
 public:
  // Keeps a pointer to the table, which must outlive the iterator; changing the current level
  // during iteration alters the chains it follows.
  explicit dwarf_cfa_state_iterator(const dwarf_cfa_state<machine_ptr, machine_ptr_s>* state) : state_(state) {}

  // A started_ of false means the current bucket's head has not been loaded yet. Each call either
  // loads that head or follows next, and an exhausted chain moves on to the next bucket. After all
  // 14 buckets it keeps returning false.
  bool next(uint32_t* regnum, pmcrash_dwarf_cfa_reg_rule_t* rule, machine_ptr* value) {
    typedef dwarf_cfa_state<machine_ptr, machine_ptr_s> S;
    while (bucket_ < S::kBuckets) {
      if (started_ == false) {
        index_ = state_->buckets_[state_->depth_][bucket_];
        started_ = true;
      } else if (index_ != S::kNil) {
        index_ = state_->entries_[index_].next;
      }
      if (index_ != S::kNil) {
        *regnum = state_->entries_[index_].regnum;
        *rule = state_->entries_[index_].rule;
        *value = state_->entries_[index_].value;
        return true;
      }
      bucket_++;
      started_ = false;
    }
    return false;
  }

 private:
  const dwarf_cfa_state<machine_ptr, machine_ptr_s>* state_;
  uint8_t bucket_ = 0;
  // 255 equals kNil, so a fresh iterator holds no entry.
  uint8_t index_ = 255;
  bool started_ = false;
};

}  // namespace async
}  // namespace pmcrash
