#!/usr/bin/env bash
# Rebuilds the Mach-O test images of the crash engine and the outside tools' dumps of them
# (PMCrashReporter/tests/fixtures/). Needs Debian's clang-14, lld-14 and llvm-14; the outputs are
# committed, so building and testing need none of these.
#
# Note: lld-14 does not relocate the addresses inside a linked image's __eh_frame (the PC-begin
# fields keep their object-file values), so DWARF truth comes from the object files' __eh_frame
# (dumped as *.o.eh_frame.txt) or from ELF .eh_frame, not from the linked images.
set -euo pipefail
cd "$(dirname "$0")/../PMCrashReporter/tests/fixtures"
src=src
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

CC=clang-14
LD=ld64.lld-14
OBJDUMP=llvm-objdump-14
NM=llvm-nm-14
DWARFDUMP=llvm-dwarfdump-14

x86=(-target x86_64-apple-macos11 -O2 -fno-stack-protector -fno-optimize-sibling-calls -fno-inline-functions)
arm=(-target arm64-apple-macos11 -O2 -fno-stack-protector -fno-optimize-sibling-calls -fno-inline-functions)
link_x86=("$LD" -arch x86_64 -platform_version macos 11.0 11.0 -dylib -undefined dynamic_lookup)
link_arm=("$LD" -arch arm64 -platform_version macos 11.0 11.0 -dylib -undefined dynamic_lookup)

# Unwind image: frame-pointer code, frameless code (small and large frames), DWARF-only code.
$CC "${x86[@]}" -fno-omit-frame-pointer -c "$src/unwind_fp.c" -o "$work/unwind_fp.o"
$CC "${x86[@]}" -fomit-frame-pointer -c "$src/unwind_nofp.c" -o "$work/unwind_nofp.o"
$CC -target x86_64-apple-macos11 -c "$src/unwind_dwarf.s" -o "$work/unwind_dwarf.o"
"${link_x86[@]}" -install_name @rpath/libkxunwind.dylib \
  "$work/unwind_fp.o" "$work/unwind_nofp.o" "$work/unwind_dwarf.o" -o libkxunwind_x86_64.dylib

# The same C code for arm64 (compact unwind decoding only; never run here).
$CC "${arm[@]}" -fno-omit-frame-pointer -c "$src/unwind_fp.c" -o "$work/unwind_fp_arm64.o"
$CC "${arm[@]}" -fomit-frame-pointer -c "$src/unwind_nofp.c" -o "$work/unwind_nofp_arm64.o"
printf '.text\n.globl _uf_dwarf_asm\n.p2align 2\n_uf_dwarf_asm:\n ret\n' > "$work/stub_arm64.s"
$CC -target arm64-apple-macos11 -c "$work/stub_arm64.s" -o "$work/stub_arm64.o"
"${link_arm[@]}" -install_name @rpath/libkxunwind.dylib \
  "$work/unwind_fp_arm64.o" "$work/unwind_nofp_arm64.o" "$work/stub_arm64.o" -o libkxunwind_arm64.dylib

# Symbol image: globals, a local, two names at one address, data.
$CC "${x86[@]}" -c "$src/symbols.c" -o "$work/symbols.o"
$CC -target x86_64-apple-macos11 -c "$src/symbols_twins.s" -o "$work/symbols_twins.o"
"${link_x86[@]}" -install_name @rpath/libkxsymbols.dylib "$work/symbols.o" "$work/symbols_twins.o" \
  -o libkxsymbols_x86_64.dylib

# Objective-C image (x86-64 and arm64): root class, subclass, category.
$CC -target x86_64-apple-macos11 -O1 -c "$src/objc_classes.m" -o "$work/objc_x86_64.o"
"${link_x86[@]}" -install_name @rpath/libkxobjc.dylib "$work/objc_x86_64.o" -o libkxobjc_x86_64.dylib
$CC -target arm64-apple-macos11 -O1 -c "$src/objc_classes.m" -o "$work/objc_arm64.o"
"${link_arm[@]}" -install_name @rpath/libkxobjc.dylib "$work/objc_arm64.o" -o libkxobjc_arm64.dylib

# Objective-C image with classes and no category list.
$CC -target x86_64-apple-macos11 -O1 -c "$src/objc_nocat.m" -o "$work/objc_nocat_x86_64.o"
"${link_x86[@]}" -install_name @rpath/libkxobjcnocat.dylib "$work/objc_nocat_x86_64.o" -o libkxobjc_nocat_x86_64.dylib

# Object-file DWARF truth for the unwind image (linked __eh_frame is not relocated by lld-14).
for o in unwind_fp unwind_nofp unwind_dwarf; do
  cp "$work/$o.o" "$o.x86_64.o"
  $DWARFDUMP --eh-frame "$o.x86_64.o" > "$o.x86_64.o.eh_frame.txt"
done

# Outside dumps of every image.
for img in libkxunwind_x86_64 libkxunwind_arm64 libkxsymbols_x86_64 libkxobjc_x86_64 libkxobjc_arm64 \
           libkxobjc_nocat_x86_64; do
  $OBJDUMP --macho --private-headers "$img.dylib" > "$img.private-headers.txt"
  $OBJDUMP --macho --section-headers "$img.dylib" > "$img.section-headers.txt"
  $OBJDUMP --macho --syms "$img.dylib" > "$img.syms.txt"
  $OBJDUMP --macho --unwind-info "$img.dylib" > "$img.unwind-info.txt"
  $NM -n "$img.dylib" > "$img.nm.txt"
  $OBJDUMP --macho -d --no-show-raw-insn "$img.dylib" > "$img.disasm.txt"
done
for img in libkxobjc_x86_64 libkxobjc_arm64 libkxobjc_nocat_x86_64; do
  $OBJDUMP --macho --objc-meta-data "$img.dylib" > "$img.objc-meta-data.txt"
done
$DWARFDUMP --eh-frame libkxunwind_x86_64.dylib > libkxunwind_x86_64.eh_frame.txt || true
echo "fixtures written to $(pwd)"
