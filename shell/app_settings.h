#pragma once
// The application's settings: the defaults the launch writes when nothing is stored, and the two
// one-time migrations (colours, activation key). Every write is followed by a synchronisation.

#include <optional>
#include <string>
#include <vector>

class AppSettings {
 public:
  // Launch steps, in the order the launch runs them.
  static void writeMissingDefaults();            // step 1
  static void migrateColors();                   // step 2
  static void writeScreenDefaults();             // step 3
  static void migrateActivationKey();            // step 4
  static void writeIconDefaults();               // step 5
  static void runLaunchDefaultsAndMigrations();  // steps 1 to 5
  // Written after the status-bar menu is built.
  static void writeLateDefaults();

  // The telemetry's application secret: the setting "TelemetryAppSecret", else the built-in one.
  static std::string telemetryAppSecret();
  // The telemetry's log URL: $KESTRIX_TELEMETRY_LOG_URL, else the setting "TelemetryLogUrl", else
  // none (the telemetry then keeps its logs and sends nothing).
  static std::optional<std::string> telemetryLogUrl();
  // Registers (never writes) the defaults the telemetry start adds.
  static void registerTelemetryDefaults();

  // The keys of step 1, in writing order.
  static const std::vector<std::string>& firstLaunchKeys();
};
