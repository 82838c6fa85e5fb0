# kx_header_check: every product header compiled on its own, so a header that leans on what its
# includer happened to include first fails the build instead of the next file that includes it
# alone. Each header gets a generated one-line source (#include "<header>") in the build folder,
# compiled with the project's warnings and the usage requirements of every product library (their
# include folders and definitions; not the test helpers'), without a precompiled header and outside any unity batch: so the
# warnings the precompiled-header build turns off (-Warray-bounds, -Wstringop-overflow,
# -Wstringop-overread) stay on here. The compiler's dependency files of these sources are also
# what tools/check-layering.py reads for the includes of each header.
#
# Product headers only: tests, test helpers (tests*/, testing/) and fixtures are compiled by their
# own targets. -DKESTRIX_HEADER_CHECK=OFF leaves the target out. Both builds of the suite compile
# it: code under #ifndef NDEBUG is compiled only in the sanitizer build (Debug), so a header that
# misses an include there fails that build alone.

option(KESTRIX_HEADER_CHECK "Compile every product header on its own (target kx_header_check)" ON)

# The folders whose headers are the product's; tools/check-layering.py maps the generated sources
# back to their headers by the same folder, header_check/.
set(KX_HEADER_CHECK_FOLDERS platform Beacon BeaconAnalytics PMCrashReporter BeaconCrashes switcher shell)
set(KX_HEADER_CHECK_OUTPUT "${CMAKE_BINARY_DIR}/header_check")

function(kestrix_header_check)
  if(NOT KESTRIX_HEADER_CHECK)
    return()
  endif()
  set(globs)
  foreach(folder ${KX_HEADER_CHECK_FOLDERS})
    list(APPEND globs "${CMAKE_SOURCE_DIR}/${folder}/*.h" "${CMAKE_SOURCE_DIR}/${folder}/*.hpp")
  endforeach()
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE "${CMAKE_SOURCE_DIR}" ${globs})
  list(FILTER headers EXCLUDE REGEX "(^|/)(tests[^/]*|testing|fixtures)/")
  set(sources)
  foreach(header ${headers})
    set(source "${KX_HEADER_CHECK_OUTPUT}/${header}.cpp")
    # Written only when it changes, so a new configure rebuilds nothing.
    file(CONFIGURE OUTPUT "${source}" CONTENT "#include \"${header}\"\n" @ONLY)
    list(APPEND sources "${source}")
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_library(kx_header_check OBJECT ${sources})
  # The product libraries' usage requirements only: a test helper's (its definitions, its include
  # folders) would let a product header that leans on them compile here.
  get_property(all_libraries GLOBAL PROPERTY KX_ALL_LIBRARIES)
  set(product_libraries)
  foreach(library ${all_libraries})
    get_target_property(library_sources ${library} SOURCES)
    list(FILTER library_sources INCLUDE REGEX "(^|/)(tests[^/]*|testing|fixtures)/")
    if(NOT library_sources)
      list(APPEND product_libraries ${library})
    endif()
  endforeach()
  target_link_libraries(kx_header_check PRIVATE ${product_libraries})
  kx_library_code_optimization(kx_header_check)
endfunction()
