# What keeps the clean build's compile time down: shared precompiled headers and unity batches.

# Precompiled headers: one for the test programs, one for the product libraries and one for the
# benchmarks, each built once per build folder and reused by all targets of its kind (a header per
# target would cost more than it saves for the small ones). Only headers that most files of the
# kind include are listed: loading a precompiled header costs every file time in proportion to its
# size. Every file still includes what it uses itself; -DKESTRIX_PCH=OFF checks that.

option(KESTRIX_PCH "Precompile the headers shared by the test programs and by the libraries" ON)

# gtest and the standard headers most test files include.
set(KX_TEST_PCH_HEADERS
  <gtest/gtest.h>
  <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <set> <string> <thread> <unordered_map> <vector>)

# The benchmark library and the standard headers the benchmarks' support headers bring.
set(KX_BENCH_PCH_HEADERS
  <benchmark/benchmark.h>
  <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <string> <vector>)

# The standard headers most library files include.
set(KX_LIBRARY_PCH_HEADERS
  <algorithm> <array> <chrono> <functional> <map> <memory> <mutex> <optional> <sstream>
  <string> <unordered_map> <variant> <vector>)

# The precompiled header can only be shared between files compiled with the same flags, so each
# kind gets a holder target compiled exactly as its users are: position-independent executables
# for the tests, position-independent code for the static libraries. The holders are made on
# first use, once the packages they need have been found.
function(kx_pch_holder holder)
  set(stub "${CMAKE_BINARY_DIR}/generated/pch_stub.cpp")
  if(NOT EXISTS "${stub}")
    file(WRITE "${stub}" "// Compiled only to build a shared precompiled header.\n")
  endif()
  add_library(${holder} OBJECT "${stub}")
  target_link_libraries(${holder} PRIVATE Threads::Threads)
endfunction()

# g++ 12 drops the "#pragma GCC diagnostic" state of a precompiled header, so the warnings the
# standard library silences inside its own string code come back as false positives in every file
# that uses the header. Those three are turned off where the header is used; a -DKESTRIX_PCH=OFF
# build still reports them.
set(KX_PCH_LOST_PRAGMA_WARNINGS
  "$<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds;-Wno-stringop-overflow;-Wno-stringop-overread>")

# C and assembly files (the crash engine's) take no C++ precompiled header, nor a place in a unity
# batch (a batch of C files would be handed the C++ header).
function(kx_skip_pch_for_non_cxx target)
  get_target_property(sources ${target} SOURCES)
  foreach(src ${sources})
    if(src MATCHES "\\.(c|S)$")
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON
                                  SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Makes <target> use the precompiled header of <owner>, and keeps the warnings g++ loses with it off.
function(kx_reuse_pch target owner)
  target_precompile_headers(${target} REUSE_FROM ${owner})
  target_compile_options(${target} PRIVATE "${KX_PCH_LOST_PRAGMA_WARNINGS}")
endfunction()

function(kestrix_use_test_pch target)
  if(NOT KESTRIX_PCH)
    return()
  endif()
  if(NOT TARGET kx_test_pch)
    kx_pch_holder(kx_test_pch)
    set_target_properties(kx_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(kx_test_pch PRIVATE -fPIE)
    kx_test_code_options(kx_test_pch)
    target_link_libraries(kx_test_pch PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(kx_test_pch PRIVATE ${KX_TEST_PCH_HEADERS})
  endif()
  kx_reuse_pch(${target} kx_test_pch)
endfunction()

function(kestrix_use_library_pch target)
  if(NOT KESTRIX_PCH)
    return()
  endif()
  if(NOT TARGET kx_library_pch)
    kx_pch_holder(kx_library_pch)
    kx_library_code_optimization(kx_library_pch)
    target_precompile_headers(kx_library_pch PRIVATE ${KX_LIBRARY_PCH_HEADERS})
  endif()
  kx_skip_pch_for_non_cxx(${target})
  kx_reuse_pch(${target} kx_library_pch)
endfunction()

# The benchmarks are all compiled alike: the first one builds the header, the others reuse it.
function(kestrix_use_bench_pch target)
  if(NOT KESTRIX_PCH)
    return()
  endif()
  get_property(owner GLOBAL PROPERTY KX_BENCH_PCH_OWNER)
  if(owner)
    kx_reuse_pch(${target} ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${KX_BENCH_PCH_HEADERS})
    target_compile_options(${target} PRIVATE "${KX_PCH_LOST_PRAGMA_WARNINGS}")
    set_property(GLOBAL PROPERTY KX_BENCH_PCH_OWNER ${target})
  endif()
endfunction()

# Unity builds: a target that asks for it (the UNITY keyword of kestrix_library / kestrix_tests)
# compiles its files in batches of KESTRIX_UNITY_BATCH, one compiler run per batch, so the headers
# and the inline code they share are compiled once per batch instead of once per file. Only
# targets whose files compile together cleanly ask for it: a file-local name that clashes with
# another file's is renamed in the source, or the target stays without. Turn it off with
# -DKESTRIX_UNITY=OFF (together with -DKESTRIX_PCH=OFF, that checks every file on its own).
option(KESTRIX_UNITY "Compile the targets that ask for it in batches of files" ON)
# A batch of 64 holds every file of the largest target (60) in one compiler run: each batch parses
# its headers, instantiates their templates, loads the precompiled header and compiles the inline
# functions it uses again. Against batches of 16, a target that was split compiles in 11-21% less
# CPU in the sanitizer build (kx_platform, kx_desktop, kx_desktop_x11) and in about 5% less in the
# plain build; the largest batch (beacon, 2 minutes of the sanitizer build) sets how soon a build
# on many cores ends.
set(KESTRIX_UNITY_BATCH 64 CACHE STRING "Files per batch of a unity build")

function(kestrix_unity_build target)
  if(KESTRIX_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KESTRIX_UNITY_BATCH})
    # A batch includes the .cpp files, so gcc takes a test fixture in a file's anonymous namespace
    # for one declared in a header; within one file that is what the namespace is for.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# Linking: lld links the big test programs about three times faster than ld.bfd (the sanitizer
# build's shell tests: 6 s instead of 21 s, and a fifth of the system time), and a clean build
# links some forty programs. The build ID stays the 20-byte SHA-1 ld.bfd writes, which the crash
# reports carry as the image identity. -DKESTRIX_LLD=OFF links with the compiler's default.
option(KESTRIX_LLD "Link with lld when the compiler can use it" ON)
if(KESTRIX_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" KX_HAVE_LLD)
  if(KX_HAVE_LLD)
    add_link_options(-fuse-ld=lld LINKER:--build-id=sha1)
  endif()
endif()
