// The whole road of a crash, with real processes: a child running the crash service crashes; the
// next start of a child with the same folders finds the report, asks its delegate and sends an
// "appleError" log to a loopback server, followed by the logs the first child had not stored.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "BeaconCrashes/tests/crashes_child_support.h"
#include "platform/net/testing/loopback_http_server.h"
#include "platform/testing/temp_folder.h"

namespace {

using nlohmann::json;

struct Range {
  std::uint64_t start = 0, end = 0;  // [start, end)
};

// The function's places in the child's file, from the system's own symbol lister: its body and
// the cold part the compiler may have split off (where a trap or a rarely taken branch goes).
std::vector<Range> symbolRanges(const std::string& name) {
  const std::string command = "nm -S --defined-only '" CRASHES_CHILD_PATH "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::array<char, 512> line;
  std::vector<Range> found;
  while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
    std::istringstream fields(line.data());
    std::string address, size, kind, symbol;
    if (fields >> address >> size >> kind >> symbol && (symbol == name || symbol == name + ".cold")) {
      const std::uint64_t start = std::stoull(address, nullptr, 16);
      found.push_back(Range{start, start + std::stoull(size, nullptr, 16)});
    }
  }
  ::pclose(pipe);
  return found;
}

// The link-time address of the segment that maps the file's start (its ELF header), from the
// system's own reader of program headers: the image's start in memory minus this is the load
// bias. A position-independent program is linked at 0; one linked with -no-pie at a fixed
// address (0x400000 with ld.bfd, 0x200000 with lld), where the bias is 0.
std::optional<std::uint64_t> headerLinkAddress(const std::string& path) {
  const std::string command = "readelf -lW '" + path + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::array<char, 512> line;
  std::optional<std::uint64_t> found;
  while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
    std::istringstream fields(line.data());
    std::string type, offset, address;
    if (fields >> type >> offset >> address && type == "LOAD" && std::stoull(offset, nullptr, 16) == 0 && !found)
      found = std::stoull(address, nullptr, 16);
  }
  ::pclose(pipe);
  return found;
}

std::uint64_t hex(const json& text) { return std::stoull(text.get<std::string>(), nullptr, 16); }

struct Kind {
  const char* name;
  const char* mode;
  int signal;
  const char* signalName;
  const char* function;
  bool plainSignals;  // the engine's signal handlers instead of its Mach exception server
};

class CrashesEndToEndTest : public ::testing::TestWithParam<Kind> {};

TEST_P(CrashesEndToEndTest, TheNextLaunchSendsTheCrashAndTheBufferedLogs) {
  const Kind kind = GetParam();
  const auto function = symbolRanges(kind.function);
  ASSERT_FALSE(function.empty()) << "nm (binutils) did not list " << kind.function;
  const auto linkBase = headerLinkAddress(CRASHES_CHILD_PATH);
  ASSERT_TRUE(linkBase) << "readelf (binutils) found no segment mapping the ELF header";

  kx_test::TempFolder folder("kx-crashes-e2e");
  std::map<std::string, std::string> environment;
  if (kind.plainSignals) environment["CRASHES_CHILD_SIGNALS"] = "1";
  const CrashesChildRun crashed = runCrashesChild(folder.path(), kind.mode, environment);
  ASSERT_FALSE(crashed.timedOut);
  ASSERT_TRUE(crashed.diedBy(kind.signal)) << "status " << crashed.status;
  const auto buffered = crashed.values("buffered");
  ASSERT_EQ(buffered.size(), 3u);
  const std::string crashedPid = crashed.values("pid").at(0);

  platform::testing::LoopbackHttpServer server({.maxRequests = 64, .lifetime = std::chrono::seconds(60)});
  server.start();
  const CrashesChildRun next = runCrashesChild(folder.path(), "report", {{"CRASHES_CHILD_LOG_URL", server.baseUrl()}});
  ASSERT_FALSE(next.timedOut);
  ASSERT_TRUE(next.exitedWith(0)) << "status " << next.status;
  const auto asked = next.values("asked");
  ASSERT_EQ(asked.size(), 1u) << "the delegate is asked once, for the one report";
  EXPECT_EQ(next.values("sent"), asked);

  std::optional<json> crashLog;
  std::set<std::string> handledIds;
  std::optional<std::size_t> crashRequest, bufferRequest;
  const auto requests = server.requests();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].path != "/logs") continue;
    const json body = json::parse(requests[i].body);
    for (const auto& log : body.at("logs")) {
      if (log.at("type") == "appleError") {
        EXPECT_FALSE(crashLog) << "one crash log";
        crashLog = log;
        crashRequest = i;
      } else if (log.at("type") == "handledError") {
        handledIds.insert(log.at("id").get<std::string>());
        bufferRequest = i;
      }
    }
  }
  ASSERT_TRUE(crashLog) << "no appleError log reached the server";
  const json& log = *crashLog;
  if (std::getenv("KX_TEST_VERBOSE")) std::fprintf(stderr, "%s\n", log.dump(2).c_str());
  EXPECT_EQ(log.at("id"), asked[0]);
  EXPECT_EQ(std::to_string(log.at("processId").get<std::uint64_t>()), crashedPid);
  EXPECT_EQ(log.at("osExceptionType"), kind.signalName);
  EXPECT_EQ(log.at("fatal"), true);
  EXPECT_EQ(log.at("applicationPath"), CRASHES_CHILD_PATH);

  // The child's own image, and the crashing function in it.
  std::optional<Range> image;
  for (const auto& binary : log.at("binaries"))
    if (binary.at("path") == CRASHES_CHILD_PATH)
      image = Range{hex(binary.at("startAddress")), hex(binary.at("endAddress"))};
  ASSERT_TRUE(image) << "the child's executable is among the binaries";
  const auto inFunction = [&](std::uint64_t address) {
    for (const Range& part : function) {
      // nm lists link-time addresses; the load bias moves them to where the image is.
      const std::uint64_t bias = image->start - *linkBase;
      const Range inMemory{bias + part.start, bias + part.end};
      // A return address may sit just past a call that never returns: the call is one byte before.
      if ((address >= inMemory.start && address < inMemory.end) ||
          (address - 1 >= inMemory.start && address - 1 < inMemory.end))
        return true;
    }
    return false;
  };
  const auto covered = [&](std::uint64_t address) {
    for (const auto& binary : log.at("binaries"))
      if (address >= hex(binary.at("startAddress")) && address <= hex(binary.at("endAddress"))) return true;
    return false;
  };

  const json* crashedThread = nullptr;
  for (const auto& thread : log.at("threads"))
    if (thread.at("id") == log.at("errorThreadId")) crashedThread = &thread;
  ASSERT_NE(crashedThread, nullptr);
  std::size_t framesInFunction = 0;
  for (const auto& frame : crashedThread->at("frames")) {
    EXPECT_TRUE(covered(hex(frame.at("address")))) << frame.dump();
    if (inFunction(hex(frame.at("address")))) ++framesInFunction;
  }

  if (std::string(kind.mode) == "throw") {
    EXPECT_EQ(log.at("exceptionType"), "std::runtime_error");
    EXPECT_EQ(log.at("exceptionReason"), "thrown by the crashes child");
    ASSERT_TRUE(crashedThread->contains("exception"));
    const json& exception = crashedThread->at("exception");
    EXPECT_EQ(exception.at("type"), "std::runtime_error");
    EXPECT_EQ(exception.at("message"), "thrown by the crashes child");
    // The throw site's stack: its first frame is in the throwing function.
    ASSERT_FALSE(exception.at("frames").empty());
    EXPECT_TRUE(inFunction(hex(exception.at("frames")[0].at("address")))) << exception.dump();
    for (const auto& frame : exception.at("frames")) EXPECT_TRUE(covered(hex(frame.at("address"))));
  } else {
    EXPECT_GE(framesInFunction, 1u) << crashedThread->dump();
    EXPECT_FALSE(log.contains("exceptionType"));
  }
  if (std::string(kind.mode) == "segv") {
    EXPECT_EQ(log.at("osExceptionAddress"), "0x10");
  }

  // The three logs that were only in the crash-time buffer arrive, together, on their own
  // channel (its batches hold up to 50 logs; the crash channel's hold one).
  EXPECT_EQ(handledIds, std::set<std::string>(buffered.begin(), buffered.end()));
  ASSERT_TRUE(bufferRequest);
  EXPECT_NE(*bufferRequest, *crashRequest);
  EXPECT_EQ(json::parse(requests[*bufferRequest].body).at("logs").size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrashesEndToEndTest,
                         ::testing::Values(Kind{"segv", "segv", SIGSEGV, "SIGSEGV", "crashes_child_segv", false},
                                           Kind{"abort", "abort", SIGABRT, "SIGABRT", "crashes_child_abort", false},
                                           Kind{"throw", "throw", SIGABRT, "SIGABRT", "crashes_child_throw", false},
                                           Kind{"segv_signals", "segv", SIGSEGV, "SIGSEGV", "crashes_child_segv", true},
                                           Kind{"testcrash", "testcrash", SIGILL, "SIGILL",
                                                "_ZN9BCCrashes17generateTestCrashEv", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
