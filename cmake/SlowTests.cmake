# The slowest tests, started first: ctest starts the tests of a parallel run in the order of what
# they cost, and it learns each test's cost only from an earlier run of the same build folder
# (Testing/Temporary/CTestCostData.txt). In a fresh build folder (CI's) it has none, so a test of
# half a minute could start near the end and leave the other cores idle while it runs. A fresh
# folder gets this list as its first cost data; ctest replaces it with what it measures.
# Seconds are those of the sanitizer build on a busy machine, one CTest test per test suite
# (TestSuites.cmake), and of the checks' own tests; only their order matters. A suite that is
# renamed or removed is simply not found. Keep the list short: tests of about 10 s or more.
set(KX_SLOW_TESTS
  Layering.CheckCatchesPlantedViolations 95
  X11RepeatedClicks 91
  CrashesTakeOver 79
  CrashesTwoCopies 63
  CrashesExit 58
  CrashesDelivery 54
  ShellProgramTest 52
  X11Program 47
  Diagnostics.CheckCatchesPlantedWrites 45
  CrashesGuard 35
  AnalyticsBurstTest 34
  WindowManagers/X11VirtualDesktops 34
  X11Switch 34
  CrashesStoredTwice 32
  SettingsSharing 31
  WindowManagers/X11UnderWindowManager 30
  Transfers/X11PixelTransfer 29
  Kinds/CrashesEndToEndTest 29
  X11ReopenChannel 28
  Diagnostics.EveryLineGoesThroughTheSystemLog 27
  Layering.IncludesPointOneWay 27
  StoreFaults 26
  X11StatusItemTest 25
  X11StatusBusFlood 22
  X11Windows 19
  X11KeyPlaces 16
  X11Dialogs 15
  ShellTelemetryTest 15
  X11Backend 14
  CrashChild 14
  CrashesBurstExit 13
  CrashesCrashLoop 12
  X11StatusMenu 12
  X11ProgramUnderFluxbox 11
  BacklogBurstFixture 11
  X11ProgramTrigger 10
  DesktopModelTest 10
  CrashesBufferTwoCopies 10
  ShellProgramSignal 10
)

set(kx_cost_file "${CMAKE_BINARY_DIR}/Testing/Temporary/CTestCostData.txt")
if(NOT EXISTS "${kx_cost_file}")
  # One line per test: name, runs so far (none) and cost.
  set(kx_costs "")
  list(LENGTH KX_SLOW_TESTS kx_n)
  math(EXPR kx_last "${kx_n} - 1")
  foreach(kx_i RANGE 0 ${kx_last} 2)
    math(EXPR kx_j "${kx_i} + 1")
    list(GET KX_SLOW_TESTS ${kx_i} kx_name)
    list(GET KX_SLOW_TESTS ${kx_j} kx_cost)
    string(APPEND kx_costs "${kx_name} 0 ${kx_cost}\n")
  endforeach()
  file(WRITE "${kx_cost_file}" "${kx_costs}---\n")
endif()
