#pragma once
// The telemetry runtime's stateless helpers, as class operations in families: string
// formatting, dates, the host application, the build environment, property validation and the
// files under the telemetry directory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

using BCDate = std::chrono::system_clock::time_point;
using BCData = std::vector<std::uint8_t>;

// Application states answered by sharedAppState / applicationState.
enum BCApplicationState : long {
  BCApplicationStateActive = 0,
  BCApplicationStateBackground = 2,
  BCApplicationStateUnknown = 3,
};

// The build environment (currentAppEnvironment); this platform always answers Other.
enum BCEnvironment : long {
  BCEnvironmentAppStore = 0,
  BCEnvironmentTestFlight = 1,
  BCEnvironmentOther = 99,
};

// ISO 8601 UTC text with milliseconds: "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'". Stateless, so one
// instance is safely shared by every thread.
class BCISO8601DateFormatter {
 public:
  // Always UTC, three fraction digits (truncated, never rounded), literal Z.
  std::string stringFromDate(BCDate date) const;
  // Parses exactly that pattern (fields of fixed width, valid ranges); nullopt otherwise.
  std::optional<BCDate> dateFromString(std::string_view text) const;
};

class BCUtility {
 public:
  BCUtility() = delete;

  // ---- String formatting ------------------------------------------------------------------
  // SHA-256 of the text's UTF-8 bytes, 64 lower-case hex digits.
  static std::string sha256(const std::string& text);
  // The application secret / transmission target token of a "appsecret=...;target=..." string.
  static std::optional<std::string> appSecretFrom(const std::optional<std::string>& secretString);
  static std::optional<std::string> transmissionTargetTokenFrom(const std::optional<std::string>& secretString);
  // The text before the first "-" of the token; none when empty or no token.
  static std::optional<std::string> targetKeyFromTargetToken(const std::optional<std::string>& token);
  // "o:" + the target key; none when the target key is none.
  static std::optional<std::string> iKeyFromTargetToken(const std::optional<std::string>& token);
  // Pretty-printed JSON of the data, or the data as text when it is not JSON; none for none.
  static std::optional<std::string> prettyPrintJson(const std::optional<BCData>& data);
  // The text's JSON object or array indented by two spaces, after `edit` (when given) has changed
  // the parsed value; none when the text is not a JSON object or array.
  static std::optional<std::string> prettyPrintJsonText(std::string_view text,
                                                        const std::function<void(nlohmann::ordered_json&)>& edit = {});
  // Replaces every case-insensitive match of pattern (ECMAScript syntax) with the template
  // ("$1" etc.). None for none, and for an invalid pattern (logged at error level).
  static std::optional<std::string> obfuscateString(const std::optional<std::string>& string,
                                                    const std::string& pattern, const std::string& replacementTemplate);

  // ---- Property validation ----------------------------------------------------------------
  // At most 20 properties, keys and values cut to 125 UTF-16 units (never inside a surrogate
  // pair), no empty keys; warns through the logger. The input is not changed.
  static std::map<std::string, std::string> validateProperties(
      const std::optional<std::map<std::string, std::string>>& properties, const std::string& logName,
      const std::string& logType);

  // ---- Dates ------------------------------------------------------------------------------
  // Now, in milliseconds since 1970 UTC (fraction kept).
  static double nowInMilliseconds();
  static const BCISO8601DateFormatter& ISO8601DateFormatter();
  static std::string dateToISO8601(BCDate date);
  static std::optional<BCDate> dateFromISO8601(std::string_view text);

  // ---- Application ------------------------------------------------------------------------
  // Whether the host application object is installed (the shell installs it at launch).
  static bool sharedApp();
  // The application's delegate (opaque), or null.
  static std::shared_ptr<void> sharedAppDelegate();
  // Unknown off the main thread; else Background when hidden, else Active.
  static long sharedAppState();
  // Unknown for an application extension (".appex/" in the executable path), else sharedAppState.
  static long applicationState();
  // Opens the URL through the host (asynchronously); completion gets the result. Options unused.
  static void sharedAppOpenUrl(const std::string& url, const std::map<std::string, std::string>& options,
                               std::function<void(bool)> completion);

  // ---- Environment ------------------------------------------------------------------------
  static long currentAppEnvironment();  // always BCEnvironmentOther
  static bool hasEmbeddedMobileProvision();
  static bool isAppStoreReceiptSandbox();

  // ---- Files under the telemetry directory -------------------------------------------------
  // Paths are relative to beaconDirectoryURL(); a path that is absolute or climbs out with ".."
  // is refused (logged at error level, answered as a failure). None paths answer failure.
  static std::optional<std::filesystem::path> createFileAtPathComponent(const std::optional<std::string>& pathComponent,
                                                                        const std::optional<BCData>& data,
                                                                        bool atomically, bool forceOverwrite);
  static bool deleteItemForPathComponent(const std::optional<std::string>& pathComponent);
  static bool deleteFileAtURL(const std::optional<std::filesystem::path>& url);
  static std::optional<std::filesystem::path> createDirectoryForPathComponent(
      const std::optional<std::string>& pathComponent);
  static std::optional<BCData> loadDataForPathComponent(const std::optional<std::string>& pathComponent);
  // The folder's entries (absolute paths, sorted by name); keys are accepted and unused.
  static std::optional<std::vector<std::filesystem::path>> contentsOfDirectory(
      const std::optional<std::string>& subDirectory, const std::vector<std::string>& propertiesForKeys);
  static bool fileExistsForPathComponent(const std::optional<std::string>& pathComponent);
  // The absolute path; none for none or a refused path.
  static std::optional<std::filesystem::path> fullURLForPathComponent(const std::optional<std::string>& pathComponent);
  // $XDG_DATA_HOME/<bundle identifier>/io.beacon, created (mode 0700) on first use and then
  // remembered for the process.
  static std::filesystem::path beaconDirectoryURL();
  static bool createDirectoryAtURL(const std::optional<std::filesystem::path>& url);
  // Backups are not a platform notion here: a documented no-op answering true for a path.
  static bool disableBackupForDirectoryURL(const std::optional<std::filesystem::path>& url);

  // Forgets the remembered telemetry directory, so that the next use works it out again from
  // the environment (tests).
  static void resetBeaconDirectoryForTesting();
};
