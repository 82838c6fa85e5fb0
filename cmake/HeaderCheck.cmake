# kx_header_check: every product header compiled as if alone, so a header that leans on what its
# includer happened to include first fails the build instead of the next file that includes it
# alone. The sources are generated into the build folder (cmake/header_check_sources.py), one per
# header, compiled with the project's warnings and the usage requirements of every product library
# (their include folders and definitions; not the test helpers'), without a precompiled header and
# outside any unity batch: so the warnings the precompiled-header build turns off (-Warray-bounds,
# -Wstringop-overflow, -Wstringop-overread) stay on here, for the code a header makes on its own
# (objects with internal linkage initialised at run time, functions they call); the inline
# functions and templates a header declares are compiled only in the files that use them. The
# compiler's dependency files of these sources are also what tools/check-layering.py reads for the
# includes of each header.
#
# What the check costs is the compiler's front end: no product header makes code on its own (the
# check's objects are empty), and nine tenths of each compile is parsing the standard headers a
# header includes, which are the same for a header and the headers that include it. So headers
# are compiled in chains: a source includes H1, ..., Hk, each included by the next, and each is
# reached having read only files it includes itself, as alone (header_check_sources.py says when a
# header may stand after others). A chain costs what its last header costs alone: 320 headers are
# compiled by 200 compiler runs, in 307 s of CPU instead of 520 s (the plain build's check,
# measured with ninja's log on 2 cores). Measured and not done: compiling for syntax only
# (-fsyntax-only with a stamp file: 4% less CPU on a sample of 31 headers; it would lose the
# warnings above and ccache's hits, as ccache keeps no compile without an output); precompiling
# the standard headers a group of headers all include (loading a precompiled header of 50-90 MB
# costs 0.5-0.9 s, about what parsing them does).
#
# Product headers only: tests, test helpers (tests*/, testing/) and fixtures are compiled by their
# own targets. -DKESTRIX_HEADER_CHECK=OFF leaves the target out. Both builds of the suite compile
# it: code under #ifndef NDEBUG is compiled only in the sanitizer build (Debug), so a header that
# misses an include there fails that build alone.
#
# -DKESTRIX_HEADER_CHECK_VARYING_ONLY=ON compiles only the headers whose compilation may differ
# from one configuration to another, for a build made beside one that compiles them all (the
# suite's sanitizer build beside its plain one, tools/test.sh): compiling again a header that needs
# the same includes in every configuration proves nothing the first build did not, and doubles the
# check's cost (the standard headers each one includes make it a compiler run of seconds).
# Varying: a header that holds
#   - an #if/#ifdef/#ifndef/#elif;
#   - an assert(: <cassert> drops the expression under NDEBUG, and the expression may call what
#     only another include declares, so the plain build (NDEBUG) never reads it;
#   - an include the scan cannot follow to a file of the tree or of the compiler's own folders: a
#     macro, a file the tree does not hold included in quotes or from a project folder, or one in
#     angle brackets that is not in the compiler's include folders (generated into the build
#     folder, per configuration);
#   - or an include of a project file that varies;
# and every header when a product library's usage requirements hold a generator expression. The
# system headers' other conditionals change code, not what one of our headers must include: a
# macro of theirs that a header uses other than assert() is not looked at (docs/DESIGN.md lists
# what the check does not see). The project files read are configure dependencies of such a
# build, so an edit that makes a header vary configures it again.

option(KESTRIX_HEADER_CHECK "Compile every product header on its own (target kx_header_check)" ON)
option(KESTRIX_HEADER_CHECK_VARYING_ONLY
       "Compile only the product headers whose compilation may differ by configuration" OFF)

# The folders whose headers are the product's; tools/check-layering.py maps the generated sources
# back to their headers by the same folder, header_check/.
set(KX_HEADER_CHECK_FOLDERS platform Beacon BeaconAnalytics PMCrashReporter BeaconCrashes switcher shell)
set(KX_HEADER_CHECK_OUTPUT "${CMAKE_BINARY_DIR}/header_check")

# kx_varying_headers(<out> <header>...): those of the headers (paths relative to the source
# folder) whose compilation may differ by configuration, as described above.
function(kx_varying_headers out)
  set(pending ${ARGN})
  set(read)
  set(varying)
  # Each project file reached: its directive lines read once, its project includes noted.
  while(pending)
    list(POP_FRONT pending file)
    if(file IN_LIST read)
      continue()
    endif()
    list(APPEND read "${file}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${file}")
    string(MAKE_C_IDENTIFIER "${file}" id)
    set(includes_${id})
    get_filename_component(folder "${file}" DIRECTORY)
    file(STRINGS "${CMAKE_SOURCE_DIR}/${file}" directives REGEX "^[ \t]*#[ \t]*(if|elif|include)")
    file(STRINGS "${CMAKE_SOURCE_DIR}/${file}" asserts REGEX "(^|[^_A-Za-z0-9])assert[ \t]*\\(")
    if(asserts)
      list(APPEND varying "${file}")  # what assert() expands to depends on NDEBUG
    endif()
    foreach(line ${directives})
      if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")
        list(APPEND varying "${file}")  # a conditional, #include MACRO or #include_next
        continue()
      endif()
      set(quoted "${CMAKE_MATCH_1}")
      set(name "${CMAKE_MATCH_2}")
      string(REGEX REPLACE "/.*" "" top "${name}")
      if(folder AND EXISTS "${CMAKE_SOURCE_DIR}/${folder}/${name}"
         AND NOT IS_DIRECTORY "${CMAKE_SOURCE_DIR}/${folder}/${name}")
        file(RELATIVE_PATH included "${CMAKE_SOURCE_DIR}" "${CMAKE_SOURCE_DIR}/${folder}/${name}")
      elseif(EXISTS "${CMAKE_SOURCE_DIR}/${name}" AND NOT IS_DIRECTORY "${CMAKE_SOURCE_DIR}/${name}")
        set(included "${name}")
      elseif(quoted STREQUAL "\"" OR top IN_LIST KX_HEADER_CHECK_FOLDERS)
        list(APPEND varying "${file}")  # a file generated into the build folder
        continue()
      else()
        set(system FALSE)
        foreach(system_folder ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES})
          if(EXISTS "${system_folder}/${name}")
            set(system TRUE)
            break()
          endif()
        endforeach()
        if(NOT system)
          list(APPEND varying "${file}")  # a header generated into the build folder, or unknown
        endif()
        continue()
      endif()
      list(APPEND includes_${id} "${included}")
      list(APPEND pending "${included}")
    endforeach()
  endwhile()
  # A file that includes a varying project file varies too.
  set(grew TRUE)
  while(grew)
    set(grew FALSE)
    foreach(file ${read})
      if(file IN_LIST varying)
        continue()
      endif()
      string(MAKE_C_IDENTIFIER "${file}" id)
      foreach(included ${includes_${id}})
        if(included IN_LIST varying)
          list(APPEND varying "${file}")
          set(grew TRUE)
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(result)
  foreach(header ${ARGN})
    if(header IN_LIST varying)
      list(APPEND result "${header}")
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(kestrix_header_check)
  if(NOT KESTRIX_HEADER_CHECK)
    return()
  endif()
  set(globs)
  foreach(folder ${KX_HEADER_CHECK_FOLDERS})
    list(APPEND globs "${CMAKE_SOURCE_DIR}/${folder}/*.h" "${CMAKE_SOURCE_DIR}/${folder}/*.hpp")
  endforeach()
  # Every header of those folders, tests' too: the sources are written again when one changes.
  file(GLOB_RECURSE all_headers CONFIGURE_DEPENDS ${globs})
  set(headers)
  foreach(path ${all_headers})
    file(RELATIVE_PATH header "${CMAKE_SOURCE_DIR}" "${path}")
    list(APPEND headers "${header}")
  endforeach()
  list(FILTER headers EXCLUDE REGEX "(^|/)(tests[^/]*|testing|fixtures)/")
  # The product libraries' usage requirements only: a test helper's (its definitions, its include
  # folders) would let a product header that leans on them compile here.
  get_property(all_libraries GLOBAL PROPERTY KX_ALL_LIBRARIES)
  set(product_libraries)
  set(requirements_vary FALSE)
  foreach(library ${all_libraries})
    get_target_property(library_sources ${library} SOURCES)
    list(FILTER library_sources INCLUDE REGEX "(^|/)(tests[^/]*|testing|fixtures)/")
    if(NOT library_sources)
      list(APPEND product_libraries ${library})
      foreach(property INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS INTERFACE_INCLUDE_DIRECTORIES
                       INTERFACE_LINK_LIBRARIES)
        get_target_property(requirement ${library} ${property})
        # $<LINK_ONLY:...>: how CMake passes a static library's private links on; not compiled.
        string(REGEX REPLACE "\\$<LINK_ONLY:[^>]*>" "" requirement "${requirement}")
        if(requirement MATCHES "\\$<")
          set(requirements_vary TRUE)
        endif()
      endforeach()
    endif()
  endforeach()
  if(KESTRIX_HEADER_CHECK_VARYING_ONLY AND NOT requirements_vary)
    kx_varying_headers(headers ${headers})
  endif()
  if(NOT headers)
    return()
  endif()
  set(sources)
  foreach(header ${headers})
    list(APPEND sources "${KX_HEADER_CHECK_OUTPUT}/${header}.cpp")
  endforeach()
  # The sources are written at build time, from the include lines of the headers as they are then
  # (cmake/header_check_sources.py): any header's edit writes them again, and only a source whose
  # text changed is compiled again. The list is written only when it changes.
  list(JOIN headers "\n" header_lines)
  file(CONFIGURE OUTPUT "${KX_HEADER_CHECK_OUTPUT}/headers.txt" CONTENT "${header_lines}\n" @ONLY)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(writer "${CMAKE_SOURCE_DIR}/cmake/header_check_sources.py")
  add_custom_command(
    OUTPUT ${sources}
    COMMAND Python3::Interpreter "${writer}" "${CMAKE_SOURCE_DIR}" "${KX_HEADER_CHECK_OUTPUT}"
            "${KX_HEADER_CHECK_OUTPUT}/headers.txt"
    DEPENDS "${writer}" "${KX_HEADER_CHECK_OUTPUT}/headers.txt" ${all_headers}
    COMMENT "Writing the header check's sources"
    VERBATIM)
  add_library(kx_header_check OBJECT ${sources})
  target_link_libraries(kx_header_check PRIVATE ${product_libraries})
  kx_library_code_optimization(kx_header_check)
endfunction()
