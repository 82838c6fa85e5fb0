/*
 * Evaluates a DWARF location expression read from a memory object and returns the machine-word
 * value it computes. The expression bytes are read through a dwarf_opstream; each opcode pushes,
 * pops or rewrites entries of a fixed-size value_stack, and the register and dereference opcodes
 * read the supplied thread state and task memory. The caller may seed the stack first, and the
 * result is the top entry once the opcode range is used up. Malformed input, stack misuse, unknown
 * opcodes or registers and failed memory reads each end evaluation at once with an error code.
 */
#include "PMCrashReporter/Source/pmcrash_async_dwarf_expression.hpp"
#include "PMCrashReporter/Source/pmcrash_unwind_cache.h"

namespace pmcrash {
namespace async {

namespace {

// Fixed bound on stack depth, so evaluation never allocates; exceeding it ends evaluation with
// PMCRASH_ERR_INTERNAL through DW_PUSH.
constexpr size_t kStackCapacity = 100;

// Bounded LIFO of machine words held inline; push and pop report overflow and underflow by
// returning false rather than touching memory outside the array.
template <typename machine_ptr>
class value_stack {
 public:
  // Refuses the 101st value instead of writing past the array.
  bool push(machine_ptr v) {
    if (count_ == kStackCapacity) return false;
    values_[count_++] = v;
    return true;
  }
  // Leaves *v untouched when the stack is empty.
  bool pop(machine_ptr* v) {
    if (count_ == 0) return false;
    *v = values_[--count_];
    return true;
  }
  size_t count() const { return count_; }
  bool full() const { return count_ == kStackCapacity; }
  // depth 0 is the top.
  machine_ptr& peek(size_t depth) { return values_[count_ - 1 - depth]; }

 private:
  machine_ptr values_[kStackCapacity];
  // Number of live entries; values_ at index count_ and above hold no meaningful data, and peek
  // expects depth < count_.
  size_t count_ = 0;
};

}  // namespace

// Walks the opcode range one opcode at a time; DW_OP_skip and DW_OP_bra move the stream position,
// so loops are possible and ending depends on the stream reaching its end.
template <typename machine_ptr, typename machine_ptr_s>
pmcrash_error_t pmcrash_async_dwarf_expression_eval(pmcrash_async_mobject_t* mobj, task_t task,
                                                    const pmcrash_async_thread_state_t* thread_state,
                                                    const BCpmcrash_async_byteorder_t* byteorder,
                                                    pm_vm_address_t address, pm_vm_off_t offset, pm_vm_size_t length,
                                                    const machine_ptr* initial_stack, size_t initial_count,
                                                    machine_ptr* result, pmcrash_dwarf_regmap_t regmap) {
  dwarf_opstream stream;
  // A failure to set up the stream over address/offset/length is returned unchanged before any
  // opcode is read.
  pmcrash_error_t err = stream.init(mobj, byteorder, address, offset, length);
  if (err != PMCRASH_ERR_NONE) return err;

  value_stack<machine_ptr> stack;
  // 32 or 64, used to reduce shift counts to the word width.
  constexpr unsigned kWidthBits = sizeof(machine_ptr) * 8;

// Any push failure is an overflow past kStackCapacity and returns PMCRASH_ERR_INTERNAL; the value
// is cast to machine_ptr first, truncating 64-bit operands on a 32-bit word.
#define DW_PUSH(v)                                                 \
  do {                                                             \
    if (!stack.push((machine_ptr)(v))) {                           \
      PMUNWIND_LOG("Hit stack limit; cannot push further values"); \
      return PMCRASH_ERR_INTERNAL;                                 \
    }                                                              \
  } while (0)
// Underflow here returns PMCRASH_ERR_INTERNAL, unlike the opcodes that check the depth themselves
// and return PMCRASH_ERR_INVAL.
#define DW_POP(v)                            \
  do {                                       \
    if (!stack.pop(&(v))) {                  \
      PMUNWIND_LOG("Pop on an empty stack"); \
      return PMCRASH_ERR_INTERNAL;           \
    }                                        \
  } while (0)

  // Seeds in array order, so initial_stack[initial_count - 1] ends on top; more than 100 seed
  // values fail with PMCRASH_ERR_INTERNAL.
  for (size_t i = 0; i < initial_count; i++) DW_PUSH(initial_stack[i]);

  while (!stream.at_end()) {
    uint8_t opcode;
    if (!stream.read_intU(&opcode)) return PMCRASH_ERR_INVAL;

    switch (opcode) {
      case 0x06:    // DW_OP_deref
      case 0x18: {  // DW_OP_xderef
        // xderef drops the address-space entry and re-pushes the address, then shares the plain
        // deref path below.
        if (opcode == 0x18) {
          if (stack.count() < 2) {
            PMUNWIND_LOG("DW_OP_xderef on stack with < 2 elements");
            return PMCRASH_ERR_INVAL;
          }
          machine_ptr addr, space;
          DW_POP(addr);
          DW_POP(space);
          (void)space;
          DW_PUSH(addr);
        }
        machine_ptr addr;
        DW_POP(addr);
        machine_ptr value;
        // Reads exactly one machine word from the task, 4 or 8 bytes, and the read error is
        // returned as is.
        if (sizeof(machine_ptr) == 4) {
          uint32_t v;
          err = pmunwind_read(task, addr, &v, sizeof v);
          value = (machine_ptr)v;
        } else {
          uint64_t v;
          err = pmunwind_read(task, addr, &v, sizeof v);
          value = (machine_ptr)v;
        }
        if (err != PMCRASH_ERR_NONE) {
          PMUNWIND_LOG("DW_OP_deref referenced an invalid target address 0x%llx", (unsigned long long)addr);
          return err;
        }
        DW_PUSH(value);
        break;
      }

      // DW_OP_const1u: the byte is zero-extended; the 2-, 4- and 8-byte unsigned forms below
      // follow the same pattern.
      case 0x08: {
        uint8_t v;
        if (!stream.read_intU(&v)) return PMCRASH_ERR_INVAL;
        DW_PUSH(v);
        break;
      }
      // DW_OP_const1s: sign-extended through int8_t, so the byte 0xff pushes 0xffffffff on a
      // 32-bit word.
      case 0x09: {
        uint8_t v;
        if (!stream.read_intU(&v)) return PMCRASH_ERR_INVAL;
        DW_PUSH((machine_ptr_s)(int8_t)v);
        break;
      }
      case 0x0a: {
        uint16_t v;
        if (!stream.read_intU(&v)) return PMCRASH_ERR_INVAL;
        DW_PUSH(v);
        break;
      }
      case 0x0b: {
        uint16_t v;
        if (!stream.read_intU(&v)) return PMCRASH_ERR_INVAL;
        DW_PUSH((machine_ptr_s)(int16_t)v);
        break;
      }
      case 0x0c: {
        uint32_t v;
        if (!stream.read_intU(&v)) return PMCRASH_ERR_INVAL;
        DW_PUSH(v);
        break;
      }
      case 0x0d: {
        uint32_t v;
        if (!stream.read_intU(&v)) return PMCRASH_ERR_INVAL;
        DW_PUSH((machine_ptr_s)(int32_t)v);
        break;
      }
      // DW_OP_const8u: on a 32-bit word only the low 32 bits survive the DW_PUSH cast.
      case 0x0e: {
        uint64_t v;
        if (!stream.read_intU(&v)) return PMCRASH_ERR_INVAL;
        DW_PUSH(v);
        break;
      }
      case 0x0f: {
        uint64_t v;
        if (!stream.read_intU(&v)) return PMCRASH_ERR_INVAL;
        DW_PUSH((int64_t)v);
        break;
      }

      // DW_OP_constu and, next, DW_OP_consts, whose LEB128 operands are read whole and then
      // narrowed to the word.
      case 0x10: {
        uint64_t v;
        if (!stream.read_uleb128(&v)) {
          PMUNWIND_LOG("Read of ULEB128 value failed");
          return PMCRASH_ERR_INVAL;
        }
        DW_PUSH(v);
        break;
      }
      case 0x11: {
        int64_t v;
        if (!stream.read_sleb128(&v)) {
          PMUNWIND_LOG("Read of SLEB128 value failed");
          return PMCRASH_ERR_INVAL;
        }
        DW_PUSH(v);
        break;
      }

      case 0x12:  // DW_OP_dup
        if (stack.count() == 0 || stack.full()) {
          PMUNWIND_LOG("DW_OP_dup on an empty stack");
          return PMCRASH_ERR_INVAL;
        }
        // Copies the current top as a new entry.
        DW_PUSH(stack.peek(0));
        break;
      case 0x13: {  // DW_OP_drop
        machine_ptr v;
        if (!stack.pop(&v)) {
          PMUNWIND_LOG("DW_OP_drop on an empty stack");
          return PMCRASH_ERR_INVAL;
        }
        break;
      }
      case 0x14:  // DW_OP_over
        if (stack.count() < 2) {
          PMUNWIND_LOG("DW_OP_over on stack with < 2 elements");
          return PMCRASH_ERR_INVAL;
        }
        if (!stack.full()) stack.push(stack.peek(1));
        break;
      // Index 0 copies the top, 1 the entry below it; an index at or past the depth is rejected.
      case 0x15: {  // DW_OP_pick
        uint8_t index;
        if (!stream.read_intU(&index)) return PMCRASH_ERR_INVAL;
        if (index >= stack.count()) {
          PMUNWIND_LOG("DW_OP_pick on invalid index");
          return PMCRASH_ERR_INVAL;
        }
        if (!stack.full()) stack.push(stack.peek(index));
        break;
      }
      case 0x16: {  // DW_OP_swap
        if (stack.count() < 2) {
          PMUNWIND_LOG("DW_OP_swap on stack with < 2 elements");
          return PMCRASH_ERR_INVAL;
        }
        machine_ptr t = stack.peek(0);
        stack.peek(0) = stack.peek(1);
        stack.peek(1) = t;
        break;
      }
      // Rotates the top three: with A on top over B over C, the result is B on top over C over A.
      case 0x17: {  // DW_OP_rot
        if (stack.count() < 3) {
          PMUNWIND_LOG("DW_OP_rot on stack with < 3 elements");
          return PMCRASH_ERR_INVAL;
        }
        machine_ptr top = stack.peek(0);
        stack.peek(0) = stack.peek(1);
        stack.peek(1) = stack.peek(2);
        stack.peek(2) = top;
        break;
      }

      case 0x94:    // DW_OP_deref_size
      case 0x95: {  // DW_OP_xderef_size
        // The depth check for xderef_size comes before the size operand is read.
        if (opcode == 0x95 && stack.count() < 2) {
          PMUNWIND_LOG("DW_OP_xderef_size on stack with < 2 elements");
          return PMCRASH_ERR_INVAL;
        }
        uint8_t size;
        if (!stream.read_intU(&size)) return PMCRASH_ERR_INVAL;
        // Sizes above the word are rejected here, and sizes that are not 1, 2, 4 or 8 by the
        // default case below.
        if (size > sizeof(machine_ptr)) {
          PMUNWIND_LOG("DW_OP_deref_size specified a size larger than the native machine word");
          return PMCRASH_ERR_INVAL;
        }
        machine_ptr addr;
        DW_POP(addr);
        if (opcode == 0x95) {
          machine_ptr space;
          DW_POP(space);
          (void)space;
        }
        // The read value is zero-extended into 64 bits and then narrowed by DW_PUSH, so deref_size
        // 1 of byte 0x80 pushes 0x80.
        uint64_t value = 0;
        switch (size) {
          case 1: {
            uint8_t v;
            err = pmunwind_read(task, addr, &v, sizeof v);
            value = v;
            break;
          }
          case 2: {
            uint16_t v;
            err = pmunwind_read(task, addr, &v, sizeof v);
            value = v;
            break;
          }
          case 4: {
            uint32_t v;
            err = pmunwind_read(task, addr, &v, sizeof v);
            value = v;
            break;
          }
          case 8: {
            uint64_t v;
            err = pmunwind_read(task, addr, &v, sizeof v);
            value = v;
            break;
          }
          default:
            PMUNWIND_LOG("DW_OP_deref_size specified an unsupported size of %hhu", size);
            return PMCRASH_ERR_INVAL;
        }
        if (err != PMCRASH_ERR_NONE) {
          PMUNWIND_LOG("DW_OP_deref_size referenced an invalid target address 0x%llx", (unsigned long long)addr);
          return err;
        }
        DW_PUSH(value);
        break;
      }

      // Negates in unsigned arithmetic, so the most negative value maps to itself rather than
      // overflowing.
      case 0x19: {  // DW_OP_abs
        machine_ptr v;
        DW_POP(v);
        machine_ptr_s s = (machine_ptr_s)v;
        DW_PUSH(s < 0 ? (machine_ptr)(0 - v) : v);
        break;
      }
      case 0x1f: {
        machine_ptr v;
        DW_POP(v);
        DW_PUSH((machine_ptr)(0 - v));
        break;
      }  // DW_OP_neg
      case 0x20: {
        machine_ptr v;
        DW_POP(v);
        DW_PUSH((machine_ptr)~v);
        break;
      }  // DW_OP_not

      case 0x1a:
      case 0x1b:
      case 0x1c:
      case 0x1d:
      case 0x1e:
      case 0x21:
      case 0x22:
      case 0x24:
      case 0x25:
      case 0x26:
      case 0x27:
      case 0x29:
      case 0x2a:
      case 0x2b:
      case 0x2c:
      case 0x2d:
      case 0x2e: {
        // b is the former top and a the entry below it, so pushing 10 then 3 and applying
        // DW_OP_minus gives 7.
        machine_ptr b, a;
        DW_POP(b);
        DW_POP(a);
        const machine_ptr_s sa = (machine_ptr_s)a, sb = (machine_ptr_s)b;
        machine_ptr r = 0;
        switch (opcode) {
          case 0x1a: r = a & b; break;
          case 0x1b:  // DW_OP_div: signed division
            if (b == 0) {
              PMUNWIND_LOG("DW_OP_div attempted divide by zero");
              return PMCRASH_ERR_INVAL;
            }
            // The one signed quotient that does not fit wraps, as the machine word does.
            if (sb == -1)
              r = (machine_ptr)(0 - a);
            else
              r = (machine_ptr)(sa / sb);
            break;
          case 0x1c: r = (machine_ptr)(a - b); break;
          case 0x1d:
            if (b == 0) {
              PMUNWIND_LOG("DW_OP_mod attempted divide by zero");
              return PMCRASH_ERR_INVAL;
            }
            // DW_OP_mod uses the unsigned values, so a = -1 is treated as the largest word.
            r = a % b;
            break;
          case 0x1e: r = (machine_ptr)(a * b); break;
          case 0x21: r = a | b; break;
          case 0x22: r = (machine_ptr)(a + b); break;
          // Shift counts wrap at the word width: on a 64-bit word, b = 65 shifts by 1.
          case 0x24: r = (machine_ptr)(a << (b % kWidthBits)); break;
          case 0x25: r = (machine_ptr)(a >> (b % kWidthBits)); break;
          // DW_OP_shra shifts the signed view of a by the reduced count.
          case 0x26: r = (machine_ptr)(sa >> (b % kWidthBits)); break;
          case 0x27: r = a ^ b; break;
          // The relational operators compare as signed values.
          case 0x29: r = (sa == sb); break;
          case 0x2a: r = (sa >= sb); break;
          case 0x2b: r = (sa > sb); break;
          case 0x2c: r = (sa <= sb); break;
          case 0x2d: r = (sa < sb); break;
          case 0x2e: r = (sa != sb); break;
        }
        DW_PUSH(r);
        break;
      }

      case 0x23: {  // DW_OP_plus_uconst
        uint64_t v;
        if (!stream.read_uleb128(&v)) {
          PMUNWIND_LOG("Read of ULEB128 value failed");
          return PMCRASH_ERR_INVAL;
        }
        machine_ptr top;
        DW_POP(top);
        // The ULEB128 operand is narrowed to the word before the wrapping add.
        DW_PUSH((machine_ptr)(top + (machine_ptr)v));
        break;
      }

      // The signed 16-bit operand goes to stream.skip; a false return is treated as a target
      // outside the opcode range.
      case 0x2f: {  // DW_OP_skip
        uint16_t raw;
        if (!stream.read_intU(&raw)) return PMCRASH_ERR_INVAL;
        int16_t delta = (int16_t)raw;
        if (!stream.skip(delta)) {
          PMUNWIND_LOG("DW_OP_skip offset %hd falls outside of opcode range", delta);
          return PMCRASH_ERR_INVAL;
        }
        break;
      }
      // The condition is always popped, but the branch is only taken when it is non-zero; a zero
      // condition falls through to the next opcode.
      case 0x28: {  // DW_OP_bra
        uint16_t raw;
        if (!stream.read_intU(&raw)) return PMCRASH_ERR_INVAL;
        int16_t delta = (int16_t)raw;
        machine_ptr cond;
        DW_POP(cond);
        if (cond != 0 && !stream.skip(delta)) {
          PMUNWIND_LOG("DW_OP_bra offset %hd falls outside of opcode range", delta);
          return PMCRASH_ERR_INVAL;
        }
        break;
      }

      case 0x96:  // DW_OP_nop
        break;

      default:
        // Literal value is the opcode's distance from 0x30, so opcode 0x35 pushes 5.
        if (opcode >= 0x30 && opcode <= 0x4f) {  // DW_OP_lit0..31
          DW_PUSH(opcode - 0x30);
          break;
        }
        // Fixed breg forms take the register from the opcode (0x72 is DWARF register 2); bregx
        // reads it as a ULEB128 first. Both then read an SLEB128 addend.
        if ((opcode >= 0x70 && opcode <= 0x8f) || opcode == 0x92) {  // DW_OP_breg0..31, bregx
          uint64_t dwarf_reg;
          if (opcode == 0x92) {
            if (!stream.read_uleb128(&dwarf_reg)) {
              PMUNWIND_LOG("Read of ULEB128 value failed");
              return PMCRASH_ERR_INVAL;
            }
          } else {
            dwarf_reg = opcode - 0x70;
          }
          int64_t addend;
          if (!stream.read_sleb128(&addend)) {
            PMUNWIND_LOG("Read of SLEB128 value failed");
            return PMCRASH_ERR_INVAL;
          }
          // x86-64's return address column (16), which the register map leaves to the frame rules,
          // is the instruction pointer in an expression (a PLT stub's frame address reads it).
          const bool return_address_column =
              dwarf_reg == 16 && BCpmcrash_async_thread_state_get_greg_size(thread_state) == 8;
          // Starts as the instruction pointer so the return-address-column case keeps it;
          // otherwise the register-map lookup overwrites it.
          pmcrash_regnum_t reg = PMCRASH_REG_IP;
          if (!return_address_column &&
              !BCpmcrash_async_thread_state_map_dwarf_to_reg_for(thread_state, regmap, dwarf_reg, &reg)) {
            PMUNWIND_LOG("Unsupported DWARF register value of 0x%llx", (unsigned long long)dwarf_reg);
            return PMCRASH_ERR_NOTSUP;
          }
          // A register the thread state does not hold gives PMCRASH_ERR_NOTFOUND, distinct from an
          // unmappable register's PMCRASH_ERR_NOTSUP.
          if (!BCpmcrash_async_thread_state_has_reg(thread_state, reg)) {
            PMUNWIND_LOG("Register value of %s unavailable in the current frame.",
                         BCpmcrash_async_thread_state_get_reg_name(thread_state, reg));
            return PMCRASH_ERR_NOTFOUND;
          }
          // The addend wraps with the word: a register value of 0x1000 with addend -8 pushes
          // 0xff8.
          machine_ptr value = (machine_ptr)BCpmcrash_async_thread_state_get_reg(thread_state, reg);
          DW_PUSH((machine_ptr)(value + (machine_ptr)addend));
          break;
        }
        // Any opcode not handled above stops evaluation with PMCRASH_ERR_NOTSUP, even if the rest
        // of the stream is valid.
        PMUNWIND_LOG("Unsupported opcode 0x%hhx", opcode);
        return PMCRASH_ERR_NOTSUP;
    }
  }

#undef DW_PUSH
#undef DW_POP

  // Only the top entry is returned; deeper entries are discarded, and an empty stack gives
  // PMCRASH_ERR_INVAL.
  if (!stack.pop(result)) {
    PMUNWIND_LOG("Expression did not provide a result value.");
    return PMCRASH_ERR_INVAL;
  }
  return PMCRASH_ERR_NONE;
}

// Only the 32-bit and 64-bit pairings of machine_ptr and machine_ptr_s are instantiated in this
// file.
template pmcrash_error_t pmcrash_async_dwarf_expression_eval<uint32_t, int32_t>(
    pmcrash_async_mobject_t*, task_t, const pmcrash_async_thread_state_t*, const BCpmcrash_async_byteorder_t*,
    pm_vm_address_t, pm_vm_off_t, pm_vm_size_t, const uint32_t*, size_t, uint32_t*, pmcrash_dwarf_regmap_t);
template pmcrash_error_t pmcrash_async_dwarf_expression_eval<uint64_t, int64_t>(
    pmcrash_async_mobject_t*, task_t, const pmcrash_async_thread_state_t*, const BCpmcrash_async_byteorder_t*,
    pm_vm_address_t, pm_vm_off_t, pm_vm_size_t, const uint64_t*, size_t, uint64_t*, pmcrash_dwarf_regmap_t);

}  // namespace async
}  // namespace pmcrash
