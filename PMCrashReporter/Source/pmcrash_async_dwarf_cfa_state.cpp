/*
 * Evaluates DWARF call-frame instruction programs into a table of register rules, then applies
 * that table to a thread state to produce the caller's registers. eval_program runs an opcode
 * stream over a mapped range, moving a location counter from initial_pc and stopping once the
 * counter passes target_pc. The rules left behind are the ones in force at the target. The
 * register rules, the CFA rule and a remember/restore stack all live in this dwarf_cfa_state, and
 * the rules held on entry are snapshotted so restore opcodes can return to them. apply_state
 * computes the CFA from a register or an expression, makes it the new SP, and fills each register
 * from its rule by reading task memory or evaluating stored expressions; both 32-bit and 64-bit
 * pointer types are built.
 */
#include "PMCrashReporter/Source/pmcrash_async_dwarf_cfa_state.hpp"
#include "PMCrashReporter/Source/pmcrash_unwind_cache.h"

namespace pmcrash {
namespace async {

namespace {

// Call-frame opcodes.
enum : uint8_t {
  // Opcodes 0x40, 0x80 and 0xc0 are matched on their top two bits alone, with the low six bits
  // carrying a register or delta. All other opcodes are matched as whole bytes.
  DW_CFA_nop = 0x00,
  DW_CFA_set_loc = 0x01,
  DW_CFA_advance_loc1 = 0x02,
  DW_CFA_advance_loc2 = 0x03,
  DW_CFA_advance_loc4 = 0x04,
  DW_CFA_offset_extended = 0x05,
  DW_CFA_restore_extended = 0x06,
  DW_CFA_undefined = 0x07,
  DW_CFA_same_value = 0x08,
  DW_CFA_register = 0x09,
  DW_CFA_remember_state = 0x0a,
  DW_CFA_restore_state = 0x0b,
  DW_CFA_def_cfa = 0x0c,
  DW_CFA_def_cfa_register = 0x0d,
  DW_CFA_def_cfa_offset = 0x0e,
  DW_CFA_def_cfa_expression = 0x0f,
  DW_CFA_expression = 0x10,
  DW_CFA_offset_extended_sf = 0x11,
  DW_CFA_def_cfa_sf = 0x12,
  DW_CFA_def_cfa_offset_sf = 0x13,
  DW_CFA_val_offset = 0x14,
  DW_CFA_val_offset_sf = 0x15,
  DW_CFA_val_expression = 0x16,
  DW_CFA_GNU_args_size = 0x2e,
  DW_CFA_GNU_negative_offset_extended = 0x2f,
  DW_CFA_advance_loc = 0x40,
  DW_CFA_offset = 0x80,
  DW_CFA_restore = 0xc0,
};

}  // namespace

// A target_pc of 0 runs the whole program. Otherwise evaluation stops right after the instruction
// that moves the location past target_pc, so rules at a location equal to target_pc still apply.
template <typename machine_ptr, typename machine_ptr_s>
pmcrash_error_t dwarf_cfa_state<machine_ptr, machine_ptr_s>::eval_program(
    pmcrash_async_mobject_t* mobj, machine_ptr target_pc, machine_ptr initial_pc,
    const pmcrash_async_dwarf_cie_info_t* cie_info, const gnu_ehptr_reader<machine_ptr>* ptr_reader,
    const BCpmcrash_async_byteorder_t* byteorder, pm_vm_address_t address, pm_vm_off_t offset, pm_vm_size_t length) {
  // The rules in force before this program: what DW_CFA_restore returns a register to.
  dwarf_cfa_state initial;
  {
    // The iterator walks this object's current rules, so the copy into initial must finish before
    // the program changes them.
    dwarf_cfa_state_iterator<machine_ptr, machine_ptr_s> it(this);
    uint32_t regnum;
    pmcrash_dwarf_cfa_reg_rule_t rule;
    machine_ptr value;
    while (it.next(&regnum, &rule, &value)) {
      // initial has the same slot limit as this object.
      if (!initial.set_register(regnum, rule, value)) {
        PMUNWIND_LOG("Hit register allocation limit while saving initial state");
        return PMCRASH_ERR_NOMEM;
      }
    }
  }

  // DW_CFA_set_loc uses the CIE's pointer encoding only when both a pointer reader and an
  // augmentation encoding exist; otherwise it reads an absolute pointer.
  uint8_t set_loc_encoding = DW_EH_PE_absptr;
  if (ptr_reader != nullptr && cie_info->has_eh_augmentation && cie_info->eh_augmentation.has_pointer_encoding)
    set_loc_encoding = cie_info->eh_augmentation.pointer_encoding;

  dwarf_opstream stream;
  pmcrash_error_t err = stream.init(mobj, byteorder, address, offset, length);
  if (err != PMCRASH_ERR_NONE) return err;

  machine_ptr location = initial_pc;
  // A program that starts beyond the target changes nothing.
  if (target_pc != 0 && location > target_pc) return PMCRASH_ERR_NONE;

  // The CIE factors scale the operands: advance deltas by caf and register offsets by daf. For
  // example, daf -8 with an offset operand of 2 gives -16 from the CFA.
  const int64_t daf = cie_info->data_alignment_factor;
  const uint64_t caf = cie_info->code_alignment_factor;

// Each macro below returns from eval_program on failure and leaves the rules applied so far in
// place.
#define CFA_READ_ULEB(v)                            \
  do {                                              \
    if (!stream.read_uleb128(&(v))) {               \
      PMUNWIND_LOG("Read of ULEB128 value failed"); \
      return PMCRASH_ERR_INVAL;                     \
    }                                               \
  } while (0)
#define CFA_READ_SLEB(v)                            \
  do {                                              \
    if (!stream.read_sleb128(&(v))) {               \
      PMUNWIND_LOG("Read of SLEB128 value failed"); \
      return PMCRASH_ERR_INVAL;                     \
    }                                               \
  } while (0)
// Register numbers the rule table can't hold are rejected before they are stored or used.
#define CFA_CHECK_REGNUM(r)                                                                             \
  do {                                                                                                  \
    if ((r) > DWARF_CFA_STATE_REGNUM_MAX) {                                                             \
      PMUNWIND_LOG("Register number %llu exceeds DWARF_CFA_STATE_REGNUM_MAX", (unsigned long long)(r)); \
      return PMCRASH_ERR_NOTSUP;                                                                        \
    }                                                                                                   \
  } while (0)
#define CFA_SET_REGISTER(r, kind, v)                                                   \
  do {                                                                                 \
    if (!set_register((uint32_t)(r), (kind), (machine_ptr)(v))) {                      \
      PMUNWIND_LOG("Exhausted available register slots while evaluating CFA opcodes"); \
      return PMCRASH_ERR_NOMEM;                                                        \
    }                                                                                  \
  } while (0)

  // Restores a register to its rule before this program, or makes it undefined.
  auto restore_register = [&](uint32_t regnum) -> bool {
    pmcrash_dwarf_cfa_reg_rule_t rule;
    machine_ptr value;
    if (initial.get_register_rule(regnum, &rule, &value)) return set_register(regnum, rule, value);
    remove_register(regnum);
    return true;
  };

  while (!stream.at_end()) {
    uint8_t opcode;
    if (!stream.read_intU(&opcode)) return PMCRASH_ERR_INVAL;

    // The top two bits select the three compact opcodes, and the low six bits are their operand.
    const uint8_t primary = opcode & 0xc0;
    const uint8_t operand = opcode & 0x3f;

    if (primary == DW_CFA_advance_loc) {
      // Example: caf 4 with operand 3 moves the location by 12 bytes.
      location = (machine_ptr)(location + (machine_ptr)(operand * caf));
    } else if (primary == DW_CFA_offset) {
      uint64_t n;
      CFA_READ_ULEB(n);
      // The unsigned factored offset is multiplied by daf, so with a negative daf the saved slot
      // lies below the CFA.
      CFA_SET_REGISTER(operand, PMCRASH_DWARF_CFA_REG_RULE_OFFSET, (machine_ptr_s)((int64_t)n * daf));
    } else if (primary == DW_CFA_restore) {
      if (!restore_register(operand)) {
        PMUNWIND_LOG("Exhausted available register slots while evaluating CFA opcodes");
        return PMCRASH_ERR_NOMEM;
      }
    } else {
      switch (opcode) {
        case DW_CFA_nop: break;

        case DW_CFA_set_loc: {
          // Only programs whose CIE has a segment_size of 0 are accepted.
          if (cie_info->segment_size != 0) {
            PMUNWIND_LOG("Segment support has not been implemented");
            return PMCRASH_ERR_NOTSUP;
          }
          // Without a reader from the caller, a local one bound to byteorder reads the absolute
          // pointer.
          gnu_ehptr_reader<machine_ptr> plain(byteorder);
          const gnu_ehptr_reader<machine_ptr>* reader = ptr_reader != nullptr ? ptr_reader : &plain;
          machine_ptr target;
          if (!stream.read_gnueh_ptr(reader, set_loc_encoding, &target)) {
            PMUNWIND_LOG("DW_CFA_set_loc failed to read the target pointer value");
            return PMCRASH_ERR_INVAL;
          }
          // set_loc replaces the location outright instead of adding to it.
          location = target;
          break;
        }

        case DW_CFA_advance_loc1: {
          uint8_t delta;
          // The 1-, 2- and 4-byte unsigned deltas are each scaled by caf, and the sum wraps at
          // machine_ptr width.
          if (!stream.read_intU(&delta)) return PMCRASH_ERR_INVAL;
          location = (machine_ptr)(location + (machine_ptr)(delta * caf));
          break;
        }
        case DW_CFA_advance_loc2: {
          uint16_t delta;
          if (!stream.read_intU(&delta)) return PMCRASH_ERR_INVAL;
          location = (machine_ptr)(location + (machine_ptr)(delta * caf));
          break;
        }
        case DW_CFA_advance_loc4: {
          uint32_t delta;
          if (!stream.read_intU(&delta)) return PMCRASH_ERR_INVAL;
          location = (machine_ptr)(location + (machine_ptr)(delta * caf));
          break;
        }

        case DW_CFA_offset_extended: {
          uint64_t reg, n;
          CFA_READ_ULEB(reg);
          CFA_READ_ULEB(n);
          CFA_CHECK_REGNUM(reg);
          CFA_SET_REGISTER(reg, PMCRASH_DWARF_CFA_REG_RULE_OFFSET, (machine_ptr_s)((int64_t)n * daf));
          break;
        }
        case DW_CFA_GNU_negative_offset_extended: {
          uint64_t reg, n;
          CFA_READ_ULEB(reg);
          CFA_READ_ULEB(n);
          CFA_CHECK_REGNUM(reg);
          // This is offset_extended with the factored offset negated: n 2 with daf -8 gives +16.
          CFA_SET_REGISTER(reg, PMCRASH_DWARF_CFA_REG_RULE_OFFSET, (machine_ptr_s)(-(int64_t)n * daf));
          break;
        }
        case DW_CFA_restore_extended: {
          uint64_t reg;
          CFA_READ_ULEB(reg);
          CFA_CHECK_REGNUM(reg);
          if (!restore_register((uint32_t)reg)) {
            PMUNWIND_LOG("Exhausted available register slots while evaluating CFA opcodes");
            return PMCRASH_ERR_NOMEM;
          }
          break;
        }
        case DW_CFA_undefined: {
          uint64_t reg;
          CFA_READ_ULEB(reg);
          CFA_CHECK_REGNUM(reg);
          // Undefined is stored as an explicit rule, unlike a restore with no initial rule, which
          // drops the entry. apply_state clears such registers, and an undefined return address
          // ends the stack.
          CFA_SET_REGISTER(reg, PMCRASH_DWARF_CFA_REG_RULE_UNDEFINED, 0);
          break;
        }
        case DW_CFA_same_value: {
          uint64_t reg;
          CFA_READ_ULEB(reg);
          CFA_CHECK_REGNUM(reg);
          CFA_SET_REGISTER(reg, PMCRASH_DWARF_CFA_REG_RULE_SAME_VALUE, 0);
          break;
        }
        case DW_CFA_register: {
          uint64_t reg, reg2;
          CFA_READ_ULEB(reg);
          CFA_READ_ULEB(reg2);
          CFA_CHECK_REGNUM(reg);
          CFA_CHECK_REGNUM(reg2);
          // The rule's value holds the other DWARF register number, which apply_state maps later.
          CFA_SET_REGISTER(reg, PMCRASH_DWARF_CFA_REG_RULE_REGISTER, reg2);
          break;
        }

        case DW_CFA_remember_state:
          // The current rules are saved on a stack of limited size inside this object; overflowing
          // it is an error.
          if (!push_state()) {
            PMUNWIND_LOG("DW_CFA_remember_state exeeded the allocated CFA stack size");
            return PMCRASH_ERR_NOMEM;
          }
          break;
        case DW_CFA_restore_state:
          if (!pop_state()) {
            PMUNWIND_LOG("DW_CFA_restore_state was issued on an empty CFA stack");
            return PMCRASH_ERR_INVAL;
          }
          break;

        case DW_CFA_def_cfa: {
          uint64_t reg, off;
          CFA_READ_ULEB(reg);
          CFA_READ_ULEB(off);
          CFA_CHECK_REGNUM(reg);
          // def_cfa's offset is not factored, unlike def_cfa_sf's, which is multiplied by daf.
          set_cfa_register((uint32_t)reg, (machine_ptr)off);
          break;
        }
        case DW_CFA_def_cfa_sf: {
          uint64_t reg;
          int64_t off;
          CFA_READ_ULEB(reg);
          CFA_READ_SLEB(off);
          CFA_CHECK_REGNUM(reg);
          set_cfa_register_signed((uint32_t)reg, (machine_ptr_s)(off * daf));
          break;
        }
        case DW_CFA_def_cfa_register: {
          uint64_t reg;
          CFA_READ_ULEB(reg);
          CFA_CHECK_REGNUM(reg);
          // Only the register changes; the current offset keeps its signedness. The opcode is
          // invalid when the CFA is undefined or an expression.
          cfa_rule rule = get_cfa_rule();
          if (rule.type == DWARF_CFA_STATE_CFA_TYPE_REGISTER) {
            set_cfa_register((uint32_t)reg, rule.reg.offset);
          } else if (rule.type == DWARF_CFA_STATE_CFA_TYPE_REGISTER_SIGNED) {
            set_cfa_register_signed((uint32_t)reg, rule.reg.signed_offset);
          } else {
            PMUNWIND_LOG("DW_CFA_def_cfa_register emitted for a non-register CFA rule state");
            return PMCRASH_ERR_INVAL;
          }
          break;
        }
        case DW_CFA_def_cfa_offset: {
          uint64_t off;
          CFA_READ_ULEB(off);
          cfa_rule rule = get_cfa_rule();
          if (rule.type != DWARF_CFA_STATE_CFA_TYPE_REGISTER && rule.type != DWARF_CFA_STATE_CFA_TYPE_REGISTER_SIGNED) {
            PMUNWIND_LOG("DW_CFA_def_cfa_offset emitted for a non-register CFA rule state");
            return PMCRASH_ERR_INVAL;
          }
          // The new unfactored offset turns a signed rule back into an unsigned one.
          set_cfa_register(rule.reg.regnum, (machine_ptr)off);
          break;
        }
        case DW_CFA_def_cfa_offset_sf: {
          int64_t off;
          CFA_READ_SLEB(off);
          cfa_rule rule = get_cfa_rule();
          if (rule.type != DWARF_CFA_STATE_CFA_TYPE_REGISTER && rule.type != DWARF_CFA_STATE_CFA_TYPE_REGISTER_SIGNED) {
            PMUNWIND_LOG("DW_CFA_def_cfa_offset_sf emitted for a non-register CFA rule state");
            return PMCRASH_ERR_INVAL;
          }
          set_cfa_register_signed(rule.reg.regnum, (machine_ptr_s)(off * daf));
          break;
        }

        case DW_CFA_def_cfa_expression: {
          uint64_t block_length;
          CFA_READ_ULEB(block_length);
          // Lengths that don't fit a signed 64-bit value are rejected before they are converted to
          // pm_vm_off_t for skip.
          if ((int64_t)block_length < 0) {
            PMUNWIND_LOG(
                "DWARF expression length exceeds PM_VM_SIZE_MAX/PM_VM_OFF_MAX in DW_CFA_def_cfa_expression operand");
            return PMCRASH_ERR_NOTSUP;
          }
          // The CFA expression is kept as the task address of the block's first byte plus its
          // length, and apply_state reads the bytes again.
          const pm_vm_address_t block = stream.task_address();
          // A block that runs past the program is malformed: never decode it as opcodes.
          if (block_length > stream.remaining()) {
            PMUNWIND_LOG("DW_CFA_def_cfa_expression block of %llu bytes runs past the end of the opcode stream",
                         (unsigned long long)block_length);
            return PMCRASH_ERR_INVAL;
          }
          set_cfa_expression(block, block_length);
          stream.skip((pm_vm_off_t)block_length);
          break;
        }
        case DW_CFA_expression:
        case DW_CFA_val_expression: {
          uint64_t reg;
          CFA_READ_ULEB(reg);
          CFA_CHECK_REGNUM(reg);
          // The rule keeps the address of the block's length field.
          const pm_vm_address_t length_field = stream.task_address();
          if ((int64_t)length_field < 0) {
            PMUNWIND_LOG("DWARF expression position exceeds PM_VM_ADDRESS_MAX/PM_VM_OFF_MAX in CFA opcode stream");
            return PMCRASH_ERR_NOTSUP;
          }
          uint64_t block_length;
          CFA_READ_ULEB(block_length);
          if ((int64_t)block_length < 0) {
            PMUNWIND_LOG(
                "DWARF expression position exceeds PM_VM_ADDRESS_MAX/PM_VM_OFF_MAX in DW_CFA_expression evaluation");
            return PMCRASH_ERR_NOTSUP;
          }
          if (block_length > stream.remaining()) {
            PMUNWIND_LOG("DW_CFA_expression block of %llu bytes runs past the end of the opcode stream",
                         (unsigned long long)block_length);
            return PMCRASH_ERR_INVAL;
          }
          // The value stored is the length field's address, so apply_state re-reads the ULEB128
          // length before evaluating. The block itself is skipped here.
          CFA_SET_REGISTER(reg,
                           opcode == DW_CFA_expression ? PMCRASH_DWARF_CFA_REG_RULE_EXPRESSION
                                                       : PMCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION,
                           length_field);
          stream.skip((pm_vm_off_t)block_length);
          break;
        }

        case DW_CFA_offset_extended_sf: {
          uint64_t reg;
          int64_t n;
          CFA_READ_ULEB(reg);
          CFA_READ_SLEB(n);
          CFA_CHECK_REGNUM(reg);
          CFA_SET_REGISTER(reg, PMCRASH_DWARF_CFA_REG_RULE_OFFSET, (machine_ptr_s)(n * daf));
          break;
        }
        case DW_CFA_val_offset: {
          uint64_t reg, n;
          CFA_READ_ULEB(reg);
          CFA_READ_ULEB(n);
          CFA_CHECK_REGNUM(reg);
          CFA_SET_REGISTER(reg, PMCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET, (machine_ptr_s)((int64_t)n * daf));
          break;
        }
        case DW_CFA_val_offset_sf: {
          uint64_t reg;
          int64_t n;
          CFA_READ_ULEB(reg);
          CFA_READ_SLEB(n);
          CFA_CHECK_REGNUM(reg);
          CFA_SET_REGISTER(reg, PMCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET, (machine_ptr_s)(n * daf));
          break;
        }

        case DW_CFA_GNU_args_size: {
          // The size of outgoing arguments: it matters to exception landing pads, not to
          // the register rules.
          uint64_t size;
          CFA_READ_ULEB(size);
          break;
        }

        // Any other byte stops evaluation, since its operand length is unknown and later opcodes
        // could not be located.
        default: PMUNWIND_LOG("Unsupported opcode 0x%hhx", opcode); return PMCRASH_ERR_NOTSUP;
      }
    }

    // This check runs after each instruction, so no rule that follows the advance crossing
    // target_pc is ever applied.
    if (target_pc != 0 && location > target_pc) return PMCRASH_ERR_NONE;
  }

#undef CFA_READ_ULEB
#undef CFA_READ_SLEB
#undef CFA_CHECK_REGNUM
#undef CFA_SET_REGISTER
  // Reaching the end of the stream leaves the rules of the last row in place.
  return PMCRASH_ERR_NONE;
}

// Register rules read from thread_state, not new_thread_state, so every rule sees the callee's
// values whatever order the iterator visits them in.
template <typename machine_ptr, typename machine_ptr_s>
pmcrash_error_t dwarf_cfa_state<machine_ptr, machine_ptr_s>::apply_state(
    task_t task, const pmcrash_async_dwarf_cie_info_t* cie_info, const pmcrash_async_thread_state_t* thread_state,
    const BCpmcrash_async_byteorder_t* byteorder, pmcrash_async_thread_state_t* new_thread_state) {
  const size_t greg_size = BCpmcrash_async_thread_state_get_greg_size(thread_state);
  // m32 only chooses which failure message is logged.
  const bool m32 = (greg_size == 4);

  BCpmcrash_async_thread_state_copy(new_thread_state, thread_state);
  BCpmcrash_async_thread_state_clear_volatile_regs(new_thread_state);

  // An undefined return address is the normal end of a stack (a thread's or process's entry
  // point says so): the caller is "the instruction pointer 0", which ends the walk.
  {
    pmcrash_dwarf_cfa_reg_rule_t ra_rule;
    machine_ptr ignored;
    if (get_register_rule((uint32_t)cie_info->return_address_register, &ra_rule, &ignored) &&
        ra_rule == PMCRASH_DWARF_CFA_REG_RULE_UNDEFINED) {
      BCpmcrash_async_thread_state_clear_all_regs(new_thread_state);
      BCpmcrash_async_thread_state_set_reg(new_thread_state, PMCRASH_REG_IP, 0);
      return PMCRASH_ERR_NONE;
    }
  }

  // Reads one register-sized word from the task.
  auto read_word = [&](pm_vm_address_t addr, machine_ptr* out) -> pmcrash_error_t {
    uint64_t v = 0;
    // greg_size sets the width of each read, so 32-bit targets read 4 bytes, and the result is
    // truncated to machine_ptr.
    pmcrash_error_t e = pmunwind_read_word(task, byteorder, addr, greg_size, &v);
    *out = (machine_ptr)v;
    return e;
  };

  machine_ptr cfa_val = 0;
  const cfa_rule cfa = get_cfa_rule();
  switch (cfa.type) {
    case DWARF_CFA_STATE_CFA_TYPE_REGISTER:
    case DWARF_CFA_STATE_CFA_TYPE_REGISTER_SIGNED: {
      pmcrash_regnum_t reg;
      // CFA register rules hold DWARF numbers, which regmap_ maps to thread-state registers.
      if (!BCpmcrash_async_thread_state_map_dwarf_to_reg_for(thread_state, regmap_, cfa.reg.regnum, &reg)) {
        PMUNWIND_LOG("CFA rule references an unsupported DWARF register: 0x%x", cfa.reg.regnum);
        return PMCRASH_ERR_NOTSUP;
      }
      if (!BCpmcrash_async_thread_state_has_reg(thread_state, reg)) {
        PMUNWIND_LOG("CFA rule references a register that is not available from the current thread state: %s",
                     BCpmcrash_async_thread_state_get_reg_name(thread_state, reg));
        return PMCRASH_ERR_NOTFOUND;
      }
      const machine_ptr base = (machine_ptr)BCpmcrash_async_thread_state_get_reg(thread_state, reg);
      // The addition wraps at machine_ptr width, so a negative signed offset works; for example, a
      // 32-bit base of 0x1010 with -16 gives 0x1000.
      if (cfa.type == DWARF_CFA_STATE_CFA_TYPE_REGISTER)
        cfa_val = (machine_ptr)(base + cfa.reg.offset);
      else
        cfa_val = (machine_ptr)(base + (machine_ptr)cfa.reg.signed_offset);
      break;
    }
    case DWARF_CFA_STATE_CFA_TYPE_EXPRESSION: {
      pmcrash_async_mobject_t mobj;
      // The expression bytes are mapped from the task only for this evaluation and released right
      // after, on success or failure.
      pmcrash_error_t err =
          BCpmcrash_async_mobject_init(&mobj, task, cfa.expression.address, cfa.expression.length, true);
      if (err != PMCRASH_ERR_NONE) {
        PMUNWIND_LOG("Could not map CFA expression range");
        return err;
      }
      // The expression starts with an empty stack.
      err = pmcrash_async_dwarf_expression_eval<machine_ptr, machine_ptr_s>(
          &mobj, task, thread_state, byteorder, cfa.expression.address, 0, cfa.expression.length, nullptr, 0, &cfa_val,
          regmap_);
      BCpmcrash_async_mobject_free(&mobj);
      if (err != PMCRASH_ERR_NONE) {
        PMUNWIND_LOG("CFA eval_64 failed");
        return err;
      }
      break;
    }
    case DWARF_CFA_STATE_CFA_TYPE_UNDEFINED:
    default:
      PMUNWIND_LOG("No canonical frame address specified in the CFA state; can't apply state");
      return PMCRASH_ERR_INVAL;
  }

  // The CFA becomes the caller's stack pointer.
  BCpmcrash_async_thread_state_set_reg(new_thread_state, PMCRASH_REG_SP, cfa_val);

  dwarf_cfa_state_iterator<machine_ptr, machine_ptr_s> it(this);
  uint32_t dwarf_reg;
  pmcrash_dwarf_cfa_reg_rule_t rule;
  machine_ptr value;
  while (it.next(&dwarf_reg, &rule, &value)) {
    pmcrash_regnum_t dest;
    bool mapped = BCpmcrash_async_thread_state_map_dwarf_to_reg_for(thread_state, regmap_, dwarf_reg, &dest);
    if (!mapped) {
      // An unmapped DWARF number is accepted only for the CIE's return address register, whose
      // value goes to IP.
      if (dwarf_reg == cie_info->return_address_register) {
        dest = PMCRASH_REG_IP;
      } else {
        PMUNWIND_LOG("Register rule references an unsupported DWARF register: 0x%llx", (unsigned long long)dwarf_reg);
        return PMCRASH_ERR_INVAL;
      }
    }

    // An undefined rule clears the register in the new state; an unmapped register has nothing to
    // clear.
    if (rule == PMCRASH_DWARF_CFA_REG_RULE_UNDEFINED) {
      if (mapped) BCpmcrash_async_thread_state_clear_reg(new_thread_state, dest);
      continue;
    }

    machine_ptr result = 0;
    switch (rule) {
      case PMCRASH_DWARF_CFA_REG_RULE_UNDEFINED: break;
      case PMCRASH_DWARF_CFA_REG_RULE_OFFSET: {
        // OFFSET reads memory at CFA + value, while VAL_OFFSET uses CFA + value itself.
        pmcrash_error_t err = read_word((machine_ptr)(cfa_val + value), &result);
        if (err != PMCRASH_ERR_NONE) {
          PMUNWIND_LOG("Failed to read offset(N) register value: %d", err);
          return err;
        }
        break;
      }
      case PMCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET: result = (machine_ptr)(cfa_val + value); break;
      case PMCRASH_DWARF_CFA_REG_RULE_REGISTER: {
        pmcrash_regnum_t src;
        // For REGISTER rules, value holds a DWARF register number.
        if (!BCpmcrash_async_thread_state_map_dwarf_to_reg_for(thread_state, regmap_, value, &src)) {
          PMUNWIND_LOG("Register rule references an unsupported DWARF register: 0x%llx", (unsigned long long)value);
          return PMCRASH_ERR_INVAL;
        }
        if (!BCpmcrash_async_thread_state_has_reg(thread_state, src)) {
          PMUNWIND_LOG("Register rule references a register that is not available from the current thread state: %s",
                       BCpmcrash_async_thread_state_get_reg_name(thread_state, src));
          return PMCRASH_ERR_NOTFOUND;
        }
        result = (machine_ptr)BCpmcrash_async_thread_state_get_reg(thread_state, src);
        break;
      }
      case PMCRASH_DWARF_CFA_REG_RULE_EXPRESSION:
      case PMCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION: {
        uint64_t expr_length;
        pm_vm_size_t uleb_size;
        // value is the address of the stored expression's ULEB128 length, and the expression
        // starts right after it.
        pmcrash_error_t err = pmcrash_async_dwarf_read_task_uleb128(task, value, 0, &expr_length, &uleb_size);
        if (err != PMCRASH_ERR_NONE) {
          PMUNWIND_LOG("Failed to read uleb128 length header for rule expression");
          return err;
        }
        pm_vm_address_t expr_address;
        if (!BCpmcrash_async_address_apply_offset(value, (pm_vm_off_t)uleb_size, &expr_address)) {
          PMUNWIND_LOG("Overflow applying the ULEB128 length to our expression base address");
          return PMCRASH_ERR_INVAL;
        }
        pmcrash_async_mobject_t mobj;
        if ((err = BCpmcrash_async_mobject_init(&mobj, task, expr_address, expr_length, true)) != PMCRASH_ERR_NONE) {
          PMUNWIND_LOG("Could not map CFA expression range");
          return err;
        }
        // The CFA is pushed as the expression's initial stack entry.
        const machine_ptr initial[1] = {cfa_val};
        machine_ptr expr_value;
        err = pmcrash_async_dwarf_expression_eval<machine_ptr, machine_ptr_s>(
            &mobj, task, thread_state, byteorder, expr_address, 0, expr_length, initial, 1, &expr_value, regmap_);
        BCpmcrash_async_mobject_free(&mobj);
        if (err != PMCRASH_ERR_NONE) {
          if (m32)
            PMUNWIND_LOG("CFA eval_32 failed");
          else
            PMUNWIND_LOG("CFA eval_64 failed");
          return err;
        }
        // VAL_EXPRESSION uses the result as the register's value. EXPRESSION treats it as the
        // address where the value was saved.
        if (rule == PMCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION) {
          result = expr_value;
        } else if ((err = read_word(expr_value, &result)) != PMCRASH_ERR_NONE) {
          PMUNWIND_LOG("Failed to read register value from expression result: %d", err);
          return err;
        }
        break;
      }
      case PMCRASH_DWARF_CFA_REG_RULE_SAME_VALUE:
        // SAME_VALUE copies the callee's current value, which needs a mapped register that is
        // present in thread_state.
        if (!mapped || !BCpmcrash_async_thread_state_has_reg(thread_state, dest)) {
          PMUNWIND_LOG("Same-value rule references a register that is not available from the current thread state");
          return PMCRASH_ERR_NOTFOUND;
        }
        result = (machine_ptr)BCpmcrash_async_thread_state_get_reg(thread_state, dest);
        break;
    }

    BCpmcrash_async_thread_state_set_reg(new_thread_state, dest, result);
    // A mapped return address register also sets IP, so the caller's IP follows that register's
    // rule.
    if (mapped && dwarf_reg == cie_info->return_address_register)
      BCpmcrash_async_thread_state_set_reg(new_thread_state, PMCRASH_REG_IP, result);
  }

  // If the new state already holds an IP, from the rules or kept through the copy, the state is
  // complete. Otherwise IP falls back to the return address register's current value in
  // thread_state.
  if (BCpmcrash_async_thread_state_has_reg(new_thread_state, PMCRASH_REG_IP)) return PMCRASH_ERR_NONE;

  pmcrash_regnum_t ra;
  if (!BCpmcrash_async_thread_state_map_dwarf_to_reg_for(thread_state, regmap_, cie_info->return_address_register,
                                                         &ra)) {
    PMUNWIND_LOG("Return address register value references an unsupported DWARF register: 0x%llx",
                 (unsigned long long)cie_info->return_address_register);
    return PMCRASH_ERR_INVAL;
  }
  if (!BCpmcrash_async_thread_state_has_reg(thread_state, ra)) {
    PMUNWIND_LOG(
        "CIE return_address_register references a register that is not available from the current thread state: %s",
        BCpmcrash_async_thread_state_get_reg_name(thread_state, ra));
    return PMCRASH_ERR_INVAL;
  }
  BCpmcrash_async_thread_state_set_reg(new_thread_state, PMCRASH_REG_IP,
                                       BCpmcrash_async_thread_state_get_reg(thread_state, ra));
  return PMCRASH_ERR_NONE;
}

// Explicit instantiations for 32-bit and 64-bit targets, since the template bodies are defined
// only in this file.
template class dwarf_cfa_state<uint32_t, int32_t>;
template class dwarf_cfa_state<uint64_t, int64_t>;

}  // namespace async
}  // namespace pmcrash
