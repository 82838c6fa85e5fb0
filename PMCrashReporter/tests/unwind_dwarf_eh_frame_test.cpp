// The call-frame parser and state machine against an outside truth: for every FDE of the
// .eh_frame of libc, libstdc++ and libsqlite3 as loaded in this process, the rule table at every
// row address equals what llvm-dwarfdump-14 --eh-frame prints for the library file.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "PMCrashReporter/Source/pmcrash_async_dwarf_cfa_state.hpp"
#include "PMCrashReporter/tests/unwind_test_support.h"

using namespace pmcrash::async;
using namespace unwind_test;

namespace {

// Instantiated with 64-bit addresses and signed 64-bit offsets, the widths the x86-64 libraries
// under test use.
typedef dwarf_cfa_state<uint64_t, int64_t> cfa_state64;

// Maps DWARF register numbers to the names the dump prints: 0 to 16 come from the table, and any
// other number prints as "reg" plus its decimal value, e.g. 17 gives "reg17".
std::string dwarf_reg_name(uint64_t reg) {
  static const char* const names[] = {"RAX", "RDX", "RCX", "RBX", "RSI", "RDI", "RBP", "RSP", "R8",
                                      "R9",  "R10", "R11", "R12", "R13", "R14", "R15", "RIP"};
  if (reg < sizeof(names) / sizeof(names[0])) return names[reg];
  return "reg" + std::to_string(reg);
}

// Prints a sign and then the magnitude, e.g. -16 gives "-16" and 8 gives "+8"; zero gives "" only
// when omit_zero is set. The magnitude is negated as unsigned, so INT64_MIN does not overflow.
std::string signed_suffix(int64_t v, bool omit_zero) {
  if (v == 0 && omit_zero) return "";
  return (v < 0 ? "-" : "+") + std::to_string(v < 0 ? -(uint64_t)v : (uint64_t)v);
}

// Prints a DWARF expression the way llvm-dwarfdump does, for the operations these libraries use.
std::string print_expression(const uint8_t* p, size_t length) {
  // Opcodes that take no operand and print as their name alone.
  static const std::map<uint8_t, const char*> simple = {
      {0x06, "DW_OP_deref"}, {0x12, "DW_OP_dup"}, {0x13, "DW_OP_drop"}, {0x14, "DW_OP_over"}, {0x16, "DW_OP_swap"},
      {0x17, "DW_OP_rot"},   {0x19, "DW_OP_abs"}, {0x1a, "DW_OP_and"},  {0x1b, "DW_OP_div"},  {0x1c, "DW_OP_minus"},
      {0x1d, "DW_OP_mod"},   {0x1e, "DW_OP_mul"}, {0x1f, "DW_OP_neg"},  {0x20, "DW_OP_not"},  {0x21, "DW_OP_or"},
      {0x22, "DW_OP_plus"},  {0x24, "DW_OP_shl"}, {0x25, "DW_OP_shr"},  {0x26, "DW_OP_shra"}, {0x27, "DW_OP_xor"},
      {0x29, "DW_OP_eq"},    {0x2a, "DW_OP_ge"},  {0x2b, "DW_OP_gt"},   {0x2c, "DW_OP_le"},   {0x2d, "DW_OP_lt"},
      {0x2e, "DW_OP_ne"},    {0x96, "DW_OP_nop"}};
  // Decodes an unsigned LEB128 at i and leaves i just past it, e.g. bytes 0x90 0x01 give 0x10 + (1
  // << 7) = 144. The loop stops at the end of the expression, so a truncated number yields only
  // the bits read so far.
  auto uleb = [&](size_t& i) {
    uint64_t v = 0;
    unsigned shift = 0;
    while (i < length) {
      uint8_t b = p[i++];
      v |= (uint64_t)(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80)) break;
    }
    return v;
  };
  // Like uleb, then sign-extends from bit 6 of the last byte read, e.g. the single byte 0x70 has
  // 0x40 set and shift is 7, so v = 112 - 128 = -16.
  auto sleb = [&](size_t& i) {
    int64_t v = 0;
    unsigned shift = 0;
    uint8_t b = 0;
    while (i < length) {
      b = p[i++];
      v |= (int64_t)(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80)) break;
    }
    // The shift < 64 test keeps the shift within the width of int64_t once ten or more bytes have
    // been consumed.
    if (shift < 64 && (b & 0x40)) v |= -((int64_t)1 << shift);
    return v;
  };
  std::string out;
  size_t i = 0;
  // Reads one operation per pass, with ", " between operations as in the dump's text.
  while (i < length) {
    if (!out.empty()) out += ", ";
    const uint8_t op = p[i++];
    // The register number is the opcode minus 0x70, and the offset always carries its sign, even
    // +0. For example, bytes 0x77 0x08 print "DW_OP_breg7 RSP+8".
    if (op >= 0x70 && op <= 0x8f) {
      int64_t off = sleb(i);
      out += "DW_OP_breg" + std::to_string(op - 0x70) + " " + dwarf_reg_name(op - 0x70) + signed_suffix(off, false);
    } else if (op >= 0x30 && op <= 0x4f) {
      out += "DW_OP_lit" + std::to_string(op - 0x30);
    } else if (op == 0x23) {
      // The plus_uconst operand prints in hexadecimal, e.g. a ULEB of 16 prints "DW_OP_plus_uconst
      // 0x10".
      out += "DW_OP_plus_uconst 0x" + ([](uint64_t v) {
               char b[32];
               snprintf(b, sizeof b, "%llx", (unsigned long long)v);
               return std::string(b);
             })(uleb(i));
    } else if (simple.count(op)) {
      out += simple.at(op);
    } else {
      out += "<op " + std::to_string(op) + ">";
      break;
    }
  }
  return out;
}

// Does the same as signed_suffix but appends straight into out, once per number of every row. The
// 24-byte buffer holds the 20 digits of the largest uint64_t, so the to_chars result is not
// checked.
void append_signed(std::string& out, int64_t v, bool omit_zero) {
  if (v == 0 && omit_zero) return;
  char buf[24];
  out += v < 0 ? '-' : '+';
  const uint64_t magnitude = v < 0 ? -(uint64_t)v : (uint64_t)v;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude);
  (void)ec;
  out.append(buf, end);
}

// Our rule table in the dump's row format: "CFA=RSP+16: RBX=[CFA-16], RIP=[CFA-8]".
std::string format_row(const cfa_state64& state) {
  std::string row;
  row.reserve(256);
  row += "CFA=";
  auto cfa = state.get_cfa_rule();
  // Zero register offsets are omitted, so a CFA rule of RSP with offset 0 prints "CFA=RSP". Any
  // CFA type not listed prints "undefined".
  switch (cfa.type) {
    case DWARF_CFA_STATE_CFA_TYPE_REGISTER:
      row += dwarf_reg_name(cfa.reg.regnum);
      append_signed(row, (int64_t)cfa.reg.offset, true);
      break;
    case DWARF_CFA_STATE_CFA_TYPE_REGISTER_SIGNED:
      row += dwarf_reg_name(cfa.reg.regnum);
      append_signed(row, cfa.reg.signed_offset, true);
      break;
    case DWARF_CFA_STATE_CFA_TYPE_EXPRESSION:
      // The expression address is read as memory of this process; it points into the live section.
      row += print_expression(reinterpret_cast<const uint8_t*>(cfa.expression.address), cfa.expression.length);
      break;
    default: row += "undefined";
  }
  // The iterator's order is not relied on: rules are sorted by register number before printing,
  // and at most 128 are collected.
  struct Rule {
    uint32_t regnum;
    pmcrash_dwarf_cfa_reg_rule_t rule;
    uint64_t value;
  } rules[128];
  size_t count = 0;
  dwarf_cfa_state_iterator<uint64_t, int64_t> it(&state);
  while (count < 128 && it.next(&rules[count].regnum, &rules[count].rule, &rules[count].value)) count++;
  std::sort(rules, rules + count, [](const Rule& a, const Rule& b) { return a.regnum < b.regnum; });
  bool first = true;
  for (size_t i = 0; i < count; i++) {
    const Rule& r = rules[i];
    // The dump's "=undefined" entries are dropped before comparing; so are ours.
    if (r.rule == PMCRASH_DWARF_CFA_REG_RULE_UNDEFINED) continue;
    // The first printed rule follows ": " and later ones follow ", ". A row whose rules are all
    // undefined is just the CFA part, matching what drop_undefined leaves of a dump row.
    row += first ? ": " : ", ";
    first = false;
    row += dwarf_reg_name(r.regnum);
    row += '=';
    switch (r.rule) {
      case PMCRASH_DWARF_CFA_REG_RULE_OFFSET:
        row += "[CFA";
        append_signed(row, (int64_t)r.value, true);
        row += ']';
        break;
      case PMCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET:
        row += "CFA";
        append_signed(row, (int64_t)r.value, true);
        break;
      // For a register rule the value is the other register's number, printed by name.
      case PMCRASH_DWARF_CFA_REG_RULE_REGISTER: row += dwarf_reg_name(r.value); break;
      // The value is the address of the expression block, which starts with its ULEB length, e.g.
      // 0x02 followed by two opcode bytes. An EXPRESSION rule is a memory location and prints in
      // brackets; a VAL_EXPRESSION rule prints bare.
      case PMCRASH_DWARF_CFA_REG_RULE_EXPRESSION:
      case PMCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION: {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(r.value);
        uint64_t len = 0;
        unsigned shift = 0;
        while (true) {
          uint8_t b = *p++;
          len |= (uint64_t)(b & 0x7f) << shift;
          shift += 7;
          if (!(b & 0x80)) break;
        }
        if (r.rule == PMCRASH_DWARF_CFA_REG_RULE_EXPRESSION) row += '[';
        row += print_expression(p, len);
        if (r.rule == PMCRASH_DWARF_CFA_REG_RULE_EXPRESSION) row += ']';
        break;
      }
      case PMCRASH_DWARF_CFA_REG_RULE_SAME_VALUE: row += "same"; break;
      // Undefined rules were already skipped above.
      case PMCRASH_DWARF_CFA_REG_RULE_UNDEFINED: break;
    }
  }
  return row;
}

// Removes "REG=undefined" entries: an undefined register is one without a rule.
std::string drop_undefined(std::string row) {
  for (;;) {
    size_t at = row.find("=undefined");
    // Stops when no "=undefined" is left, or when the match is the CFA itself: in "CFA=undefined"
    // the match is at index 3, so at < 4 and the CFA is kept.
    if (at == std::string::npos || row.compare(0, 4, "CFA=") != 0 || at < 4) break;
    // The register name starts just after the previous space. Example: in "CFA=RSP+8:
    // RBX=undefined, RIP=[CFA-8]" no ", " comes before RBX but one follows, so "RBX=undefined, "
    // is erased, leaving "CFA=RSP+8: RIP=[CFA-8]".
    size_t start = row.rfind(' ', at);
    start = (start == std::string::npos) ? 0 : start + 1;
    size_t end = at + strlen("=undefined");
    // Remove the separator before (", " or ": ") or after.
    if (start >= 2 && (row.compare(start - 2, 2, ", ") == 0)) {
      row.erase(start - 2, end - start + 2);
    } else if (end + 2 <= row.size() && row.compare(end, 2, ", ") == 0) {
      row.erase(start, end - start + 2);
    } else if (start >= 2 && row.compare(start - 2, 2, ": ") == 0) {
      // A last entry that follows ": " takes the ": " with it, e.g. "CFA=RSP+8: RBX=undefined"
      // becomes "CFA=RSP+8", which is how format_row prints a row with no rules.
      row.erase(start - 2, end - start + 2);
    } else {
      row.erase(start, end - start);
    }
  }
  return row;
}

// Holds one CIE or FDE header from the dump together with the indented instruction lines and rows
// that follow it.
struct DumpEntry {
  bool is_cie = false;
  // CIE fields as the dump prints them.
  std::string augmentation;
  long long code_alignment = 0, data_alignment = 0, return_address = 0;
  // The section offset the dump prints for the entry; CIEs are keyed by it.
  uint64_t offset = 0;
  uint64_t cie_offset = 0;
  // File addresses without the load bias; pc_hi is one past the last byte.
  uint64_t pc_lo = 0, pc_hi = 0;
  std::vector<std::string> instructions;
  // Each row's address, with its rule text after undefined entries are dropped.
  std::vector<std::pair<uint64_t, std::string>> rows;
};

std::vector<DumpEntry> parse_dump(const std::string& text) {
  std::vector<DumpEntry> entries;
  bool in_eh_frame = false;
  size_t pos = 0;
  std::string line;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    line.assign(text, pos, eol - pos);
    pos = eol + 1;
    // Everything before this header line is ignored.
    if (line == ".eh_frame contents:") {
      in_eh_frame = true;
      continue;
    }
    if (!in_eh_frame || line.empty()) continue;
    unsigned long long off, len, id, cie, lo, hi;
    // Unindented lines are entry headers. The six-field FDE form is tried first, then the CIE
    // form, and any other header line is skipped.
    if (line[0] != ' ') {
      DumpEntry e;
      if (sscanf(line.c_str(), "%llx %llx %llx FDE cie=%llx pc=%llx...%llx", &off, &len, &id, &cie, &lo, &hi) == 6) {
        e.offset = off;
        e.cie_offset = cie;
        e.pc_lo = lo;
        e.pc_hi = hi;
      } else if (sscanf(line.c_str(), "%llx %llx %llx CIE", &off, &len, &id) == 3 &&
                 line.find("CIE") != std::string::npos) {
        e.is_cie = true;
        e.offset = off;
      } else {
        continue;
      }
      entries.push_back(e);
      continue;
    }
    // Indented lines before any header have no entry to belong to.
    if (entries.empty()) continue;
    if (entries.back().is_cie) {
      DumpEntry& cie = entries.back();
      long long v;
      // CIE field lines. The augmentation is the text between the first and last double quote.
      if (sscanf(line.c_str(), "  Code alignment factor: %lld", &v) == 1)
        cie.code_alignment = v;
      else if (sscanf(line.c_str(), "  Data alignment factor: %lld", &v) == 1)
        cie.data_alignment = v;
      else if (sscanf(line.c_str(), "  Return address column: %lld", &v) == 1)
        cie.return_address = v;
      else if (line.compare(0, 17, "  Augmentation:  ") == 0)
        cie.augmentation = line.substr(line.find('"') + 1, line.rfind('"') - line.find('"') - 1);
    }
    // Instruction lines keep their text without the two-space indent; row lines give the address
    // and the text after the first ": ".
    if (line.compare(0, 9, "  DW_CFA_") == 0) {
      entries.back().instructions.push_back(line.substr(2));
    } else if (line.compare(0, 4, "  0x") == 0) {
      unsigned long long addr;
      sscanf(line.c_str() + 2, "%llx", &addr);
      entries.back().rows.emplace_back(addr, drop_undefined(line.substr(line.find(": ") + 2)));
    }
  }
  return entries;
}

// llvm-dwarfdump 14 does not keep the CFA across DW_CFA_remember_state / DW_CFA_restore_state
// (it restores only the register rules), so after a restore its rows repeat the CFA from just
// before the restore. This tracker follows the CFA through the dump's own decoded instructions
// with the state stack the DWARF standard gives, so rows after a restore are checked against the
// CFA that was remembered. Rows before the first restore check the tracker against the dump.
struct CfaTracker {
  // Each remembered CFA is encoded as "E" plus the expression, or as "R", the register, a newline
  // and the offset.
  std::vector<std::string> stack;
  std::string reg, expression;
  int64_t offset = 0;
  bool is_expression = false;
  // Becomes false after a restore with nothing remembered, or after a CFA-changing instruction
  // this tracker does not model. From then on, rows are compared against the dump's own CFA.
  bool understood = true;

  // Same text format as format_row's CFA, e.g. "RSP+16", or just "RSP" for offset 0.
  std::string text() const {
    if (is_expression) return expression;
    return reg + signed_suffix(offset, true);
  }

  // Applies one instruction line; returns the location advance (bytes, code factor 1).
  uint64_t apply(const std::string& insn) {
    char a[64];
    long long n;
    // All advance_loc forms return their delta directly, which treats the code alignment factor as
    // 1. Any other instruction returns 0.
    if (sscanf(insn.c_str(), "DW_CFA_advance_loc%*[124]: %lld", &n) == 1 ||
        sscanf(insn.c_str(), "DW_CFA_advance_loc: %lld", &n) == 1)
      return (uint64_t)n;
    if (sscanf(insn.c_str(), "DW_CFA_def_cfa: %63s %lld", a, &n) == 2) {
      reg = a;
      offset = n;
      is_expression = false;
    } else if (sscanf(insn.c_str(), "DW_CFA_def_cfa_offset: %lld", &n) == 1) {
      offset = n;
      is_expression = false;
    } else if (sscanf(insn.c_str(), "DW_CFA_def_cfa_register: %63s", a) == 1) {
      reg = a;
    } else if (insn.compare(0, 27, "DW_CFA_def_cfa_expression: ") == 0) {
      is_expression = true;
      expression = insn.substr(27);
    } else if (insn == "DW_CFA_remember_state:") {
      stack.push_back(is_expression ? "E" + expression : "R" + reg + "\n" + std::to_string(offset));
    } else if (insn == "DW_CFA_restore_state:") {
      // A restore with an empty stack cannot be followed.
      if (stack.empty()) {
        understood = false;
        return 0;
      }
      std::string s = stack.back();
      stack.pop_back();
      if (s[0] == 'E') {
        is_expression = true;
        expression = s.substr(1);
      } else {
        is_expression = false;
        size_t nl = s.find('\n');
        reg = s.substr(1, nl - 1);
        offset = std::stoll(s.substr(nl + 1));
      }
    } else if (insn.find("def_cfa") != std::string::npos || insn.find("set_loc") != std::string::npos) {
      understood = false;
    }
    return 0;
  }
};

// Per-library counts that the test prints and checks.
struct LibraryResult {
  size_t cies = 0;
  size_t fdes = 0;
  size_t rows = 0;
  size_t rows_after_restore = 0;
};

void check_library(const std::string& needle, LibraryResult* result) {
  LoadedLibrary lib = find_loaded_library(needle);
  ASSERT_TRUE(lib.found) << needle;
  ASSERT_NE(lib.eh_frame_size, 0u) << lib.path;

  // The expected values come from the external tool, so the test fails up front if the tool is
  // absent.
  ASSERT_FALSE(run_command("command -v llvm-dwarfdump-14").empty())
      << "llvm-dwarfdump-14 (llvm-14) not installed: tools/install-deps.sh installs it";
  const std::string dump = run_command("llvm-dwarfdump-14 --eh-frame '" + lib.path + "' 2>/dev/null");
  std::vector<DumpEntry> entries = parse_dump(dump);
  // More than 10 entries shows that the dump actually parsed rather than coming back empty.
  ASSERT_GT(entries.size(), 10u) << "no dump for " << lib.path;
  // Pointers into entries stay valid because entries is not changed after this point.
  std::map<uint64_t, const DumpEntry*> cies;
  for (const DumpEntry& e : entries)
    if (e.is_cie) cies[e.offset] = &e;

  pmcrash_async_mobject_t mobj;
  // The section as loaded in this process: the load bias plus the section's file address.
  const uint64_t section = lib.bias + lib.eh_frame_address;
  ASSERT_EQ(BCpmcrash_async_mobject_init(&mobj, mach_task_self(), section, lib.eh_frame_size, true), PMCRASH_ERR_NONE);
  // The mapping is a copy; expression blocks are printed from the live section, whose address
  // is the mapping's task address.
  const BCpmcrash_async_byteorder_t* bo = BCpmcrash_async_byteorder_direct();

  // Every CIE's fields as the dump reads them.
  for (const DumpEntry& e : entries) {
    if (!e.is_cie) continue;
    // The pointer reader is created fresh for each CIE.
    gnu_ehptr_reader<uint64_t> ptr_reader(bo);
    pmcrash_async_dwarf_cie_info_t cie;
    ASSERT_EQ(pmcrash_async_dwarf_cie_info_init<uint64_t>(&cie, &mobj, bo, &ptr_reader, section + e.offset),
              PMCRASH_ERR_NONE)
        << std::hex << e.offset;
    EXPECT_EQ((long long)cie.code_alignment_factor, e.code_alignment);
    EXPECT_EQ((long long)cie.data_alignment_factor, e.data_alignment);
    EXPECT_EQ((long long)cie.return_address_register, e.return_address);
    // A leading 'z' in the augmentation string marks augmentation data; the letters R, P, L and S
    // each set one flag.
    EXPECT_EQ(cie.has_eh_augmentation, !e.augmentation.empty() && e.augmentation[0] == 'z');
    EXPECT_EQ(cie.eh_augmentation.has_pointer_encoding, e.augmentation.find('R') != std::string::npos);
    EXPECT_EQ(cie.eh_augmentation.has_personality_address, e.augmentation.find('P') != std::string::npos);
    EXPECT_EQ(cie.eh_augmentation.has_lsda_encoding, e.augmentation.find('L') != std::string::npos);
    EXPECT_EQ(cie.eh_augmentation.signal_frame, e.augmentation.find('S') != std::string::npos);
    result->cies++;
  }

  // The search table of .eh_frame_hdr finds each FDE at its first and last byte.
  pmcrash_async_mobject_t index;
  // The FDE search table lives in .eh_frame_hdr and is mapped on its own.
  ASSERT_NE(lib.eh_frame_hdr_size, 0u);
  ASSERT_EQ(BCpmcrash_async_mobject_init(&index, mach_task_self(), lib.bias + lib.eh_frame_hdr_address,
                                         lib.eh_frame_hdr_size, true),
            PMCRASH_ERR_NONE);
  pmcrash_async_dwarf_frame_reader_t reader;
  pmcrash_async_dwarf_frame_reader_init(&reader, &mobj, BCpmcrash_async_byteorder_direct(), true, false);

  size_t mismatches = 0;
  for (const DumpEntry& e : entries) {
    if (e.is_cie) continue;
    result->fdes++;
    // Looks up each FDE that covers at least one byte at its first byte, pc_lo, and its last byte,
    // pc_hi - 1.
    if (e.pc_hi > e.pc_lo) {
      for (uint64_t pc : {e.pc_lo, e.pc_hi - 1}) {
        pmcrash_async_dwarf_fde_info_t found;
        ASSERT_EQ(pmcrash_async_dwarf_frame_reader_find_fde_indexed(&reader, &index, lib.bias + pc, &found),
                  PMCRASH_ERR_NONE)
            << std::hex << pc;
        // The reader's fde_offset is 4 bytes past the offset the dump prints for the same entry.
        EXPECT_EQ(found.fde_offset, e.offset + 4) << std::hex << pc;
      }
    }
    pmcrash_async_dwarf_fde_info_t fde;
    ASSERT_EQ(pmcrash_async_dwarf_fde_info_init<uint64_t>(&fde, &mobj, bo, section + e.offset, false), PMCRASH_ERR_NONE)
        << std::hex << e.offset;
    // The parsed range is absolute, so it equals the dump's file range plus the bias.
    ASSERT_EQ(fde.pc_start, lib.bias + e.pc_lo);
    ASSERT_EQ(fde.pc_end, lib.bias + e.pc_hi);
    ASSERT_EQ(fde.cie_offset, e.cie_offset);

    gnu_ehptr_reader<uint64_t> ptr_reader(bo);
    pmcrash_async_dwarf_cie_info_t cie;
    ASSERT_EQ(pmcrash_async_dwarf_cie_info_init<uint64_t>(&cie, &mobj, bo, &ptr_reader, section + fde.cie_offset),
              PMCRASH_ERR_NONE);

    // The CFA the standard's state stack gives, at each location of the FDE, from the
    // dump's decoded instructions (one pass; rows are ascending).
    struct Checkpoint {
      uint64_t location;
      std::string cfa;
      bool restored;
      bool understood;
    };
    std::vector<Checkpoint> checkpoints;
    {
      // The CIE's instructions set the starting CFA. Each nonzero advance closes a checkpoint that
      // holds from its location until location + advance. Example: CIE gives RSP+8, FDE has
      // "advance_loc: 1" then "def_cfa_offset: 16"; the checkpoints are {pc_lo, "RSP+8"} and
      // {pc_lo+1, "RSP+16"}.
      CfaTracker tracker;
      for (const std::string& insn : cies.at(e.cie_offset)->instructions) tracker.apply(insn);
      uint64_t location = e.pc_lo;
      bool restored = false;
      for (const std::string& insn : e.instructions) {
        const uint64_t advance = tracker.apply(insn);
        // Once a restore has been seen, every later checkpoint counts as restored.
        if (insn == "DW_CFA_restore_state:") restored = true;
        if (advance != 0) {
          checkpoints.push_back({location, tracker.text(), restored, tracker.understood});
          location += advance;
        }
      }
      // The state after the last instruction holds up to the end of the FDE.
      checkpoints.push_back({location, tracker.text(), restored, tracker.understood});
    }
    // The CIE's program runs once per FDE (its rules do not depend on the row); each row
    // starts from a copy of that state, as the frame reader's single object would be.
    cfa_state64 after_cie;
    ASSERT_EQ(after_cie.eval_program(&mobj, 0, fde.pc_start, &cie, &ptr_reader, bo, section,
                                     (pm_vm_off_t)cie.initial_instructions_offset, cie.initial_instructions_length),
              PMCRASH_ERR_NONE);
    size_t checkpoint = 0;
    for (const auto& row : e.rows) {
      // Each row starts from a copy, so no row sees state left over from an earlier row.
      cfa_state64 state = after_cie;
      ASSERT_EQ(state.eval_program(&mobj, lib.bias + row.first, fde.pc_start, &cie, &ptr_reader, bo, section,
                                   (pm_vm_off_t)fde.instructions_offset, fde.instructions_length),
                PMCRASH_ERR_NONE)
          << lib.path << " FDE 0x" << std::hex << e.offset << " row 0x" << row.first;

      while (checkpoint + 1 < checkpoints.size() && checkpoints[checkpoint + 1].location <= row.first) checkpoint++;
      const Checkpoint& at = checkpoints[checkpoint];
      std::string expected = row.second;
      const size_t end = expected.find(": ");
      // When the tracker did not understand the program, neither branch runs and the dump row is
      // compared unchanged.
      if (at.restored && at.understood) {
        // The dump's CFA is stale after a restore: use the remembered one.
        expected = "CFA=" + at.cfa + (end == std::string::npos ? "" : expected.substr(end));
        result->rows_after_restore++;
      } else if (at.understood) {
        // Before any restore the tracker must agree with the dump itself.
        ASSERT_EQ("CFA=" + at.cfa, expected.substr(0, end))
            << "tracker disagrees at FDE 0x" << std::hex << e.offset << " row 0x" << row.first;
      }

      const std::string ours = format_row(state);
      // Every mismatch is counted, but only the first 10 are reported.
      if (ours != expected && ++mismatches <= 10) {
        ADD_FAILURE() << lib.path << " FDE 0x" << std::hex << e.offset << " row 0x" << row.first
                      << "\n  ours:  " << ours << "\n  dump:  " << expected;
      }
      result->rows++;
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // The linear search agrees with the table on a sample (it walks the whole section).
  for (size_t i = 1; i < entries.size(); i += 401) {
    if (entries[i].is_cie || entries[i].pc_hi == entries[i].pc_lo) continue;
    pmcrash_async_dwarf_fde_info_t found;
    ASSERT_EQ(pmcrash_async_dwarf_frame_reader_find_fde(&reader, 0, lib.bias + entries[i].pc_lo, &found),
              PMCRASH_ERR_NONE);
    EXPECT_EQ(found.fde_offset, entries[i].offset + 4);
  }
  BCpmcrash_async_mobject_free(&index);
  BCpmcrash_async_mobject_free(&mobj);
}

}  // namespace

TEST(UnwindDwarfEhFrame, EveryRuleTableRowOfThreeSystemLibrariesMatchesTheDump) {
  // Opening libsqlite3 loads it into this process, so it can be found among the loaded libraries;
  // it is closed at the end of the test.
  void* sqlite = dlopen("libsqlite3.so.0", RTLD_NOW);
  ASSERT_NE(sqlite, nullptr) << dlerror();
  for (const char* needle : {"libc.so.6", "libstdc++.so.6", "libsqlite3.so.0"}) {
    LibraryResult result;
    check_library(needle, &result);
    // More than 500 FDEs per library shows the check covered a real section and not a near-empty
    // one.
    EXPECT_GT(result.fdes, 500u) << needle;
    // Records the row count as a test property in gtest's output.
    RecordProperty(std::string(needle) + "_rows", std::to_string(result.rows));
    EXPECT_GT(result.cies, 0u) << needle;
    printf("%s: %zu CIEs, %zu FDEs, %zu rows, %zu rows after a restore_state\n", needle, result.cies, result.fdes,
           result.rows, result.rows_after_restore);
  }
  dlclose(sqlite);
}
