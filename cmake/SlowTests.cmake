# The slowest tests, started first: ctest starts the tests of a parallel run in the order of what
# they cost, and it learns each test's cost only from an earlier run of the same build folder
# (Testing/Temporary/CTestCostData.txt). In a fresh build folder (CI's) it has none, so a test of
# half a minute could start near the end and leave the other cores idle while it runs. A fresh
# folder gets this list as its first cost data; ctest replaces it with what it measures.
# Seconds are those of the sanitizer build on a 2-core machine (for the crash, feed, analytics,
# X11 click and build-check tests: of the plain build on a busy 2-core machine, where they started
# late and ended last); only their order matters. A test
# that is renamed or removed is simply not found. Keep the list short: tests of about 5 s or more.
set(KX_SLOW_TESTS
  ShellProgramTest.ThousandsOfHugeWindowsDrawInBoundedTime 41
  CrashesBurstExit.ExitRightAfterABurstNeverFaultsAndLeavesNoCrashReport 40
  StoreFaults.TwoProcessesEvictingFromOneStoreLoseNoLog 38
  CrashesDelivery.EveryCrashAndBufferedLogArrivesOnceWhateverPointTheSendingLaunchIsKilledAt 37
  UpdateFeedEncodings.SingleByteEncodingsAreReadIntoTheirText 35
  Layering.IncludesPointOneWay 30
  Diagnostics.EveryLineGoesThroughTheSystemLog 27
  CrashesStoredTwice.ABurstThenAnAbortDeliversEveryLogOnce 27
  ShellProgramTest.HostileFilesGetTheUsualErrorInBoundedTime 26
  AnalyticsBurstTest.TheEventsWaitingInABurstAddUpToAboutTheStoresSize 25
  SettingsSharing.AValueThatWouldPassTheFileCapIsRefusedAndLaterRunsKeepEverySetting 25
  CrashesExit.AFaultWhileExitRunsLeavesAReportThatArrives 22
  X11RepeatedClicks.CheckForUpdatesClickedAgainMakesNoSecondRequestNorAlert 22
  UpdateFeedEncodings.EncodingsOfSeveralBytesOrUnknownNamesAreRefused 22
  ShellTelemetryTest.VerboseAndDebugLinesShowOnlyWhenTheLogLevelAsksForThem 21
  ShellProgramTest.BadFilesGetAClearMessageAndANonZeroExit 20
  EncrypterKeyRace.TwoProcessesEncryptingFirstShareOneKey 12
  CrashesDelivery.ACrashWhoseFirstSendIsRefusedArrivesAtTheNextLaunch 12
  ShellProgramTest.SettingsPathsOfAnotherKindAreRefusedAndLeftAlone 11
  ShellTelemetryTest.WithALoopbackEndpointTheStartLogsArePosted 9
  KxSettings.WritesWhatTheProgramReadsAndRefusesWhatIsNotItsFile 9
  ShellProgramSignal.AnUntrustedRunAsksForThePermissionAndQuitsWhenNobodyGrantsIt 9
  ShellProgramTest.ABareSettingsNameMeansTheCurrentFolder 7
  CrashesDelivery.FifosLinksAndJunkInTheCrashFoldersNeitherHangNorTruncateNorStopTheReport 7
  CrashesDelivery.AReportWithAHugePathComponentIsSentAndAReportThatEndedItsProcessingIsMovedAside 7
  CrashesDelivery.AReasonThatIsNotUtf8IsSentWithReplacementCharactersAndItsReportGoes 7
  X11Program.WhatsNewIsAWindowOfItsOwnThatClosesAndLeavesTheKeyboardFree 6
  ShellProgramTest.ASecondCopySaysKestrixIsAlreadyRunning 6
  X11Program.StartingItAgainOpensTheRunningCopysPreferences 5
  ShellTelemetryTest.WithoutAnEndpointTheStartLogStaysInTheStore 5
  ShellProgramTest.ControlCharactersInWindowTitlesAreEscapedInTheTranscript 5
  X11Program.LosingTheServerEndsWithStatus1 5
  DesktopModelTest.IconFilesAreDecodedOnceAndShareOnePixelBudget 5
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
