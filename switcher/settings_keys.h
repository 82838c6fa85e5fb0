/*
 * Each constant's text is spelled exactly as its identifier. Each is a string literal with static
 * storage, so code taking it as a std::string_view can keep that view without copying.
 */
#pragma once
// The application's settings keys, as stored in the user defaults.

namespace keys {
inline constexpr const char* IconSize = "IconSize";
inline constexpr const char* BadgesSize = "BadgesSize";
inline constexpr const char* BorderColor = "BorderColor";
inline constexpr const char* WindowColor = "WindowColor";
inline constexpr const char* HighlightedColor = "HighlightedColor";
inline constexpr const char* CaptionColor = "CaptionColor";
inline constexpr const char* CommandKey = "CommandKey";
inline constexpr const char* LivePreview = "LivePreview";
inline constexpr const char* ShowHiddenApps = "ShowHiddenApps";
inline constexpr const char* ShiftEnabled = "ShiftEnabled";
inline constexpr const char* WindowTransparecy = "WindowTransparecy";  // the stored key's spelling
inline constexpr const char* DrawWindowBorder = "DrawWindowBorder";
inline constexpr const char* WindowBorderColor = "WindowBorderColor";
inline constexpr const char* DrawBorder = "DrawBorder";
// IconSpacing, WindowBorderWidth, SelectionBorderWidth and WindowTransparecy are read through
// their setting_ranges entries. Each read checks the stored value against its range and replaces a
// bad value with that entry's default.
inline constexpr const char* IconSpacing = "IconSpacing";
inline constexpr const char* WindowBorderWidth = "WindowBorderWidth";
inline constexpr const char* SelectionBorderWidth = "SelectionBorderWidth";
inline constexpr const char* ColorsMigrated4 = "ColorsMigrated4";
inline constexpr const char* ShowOnActiveScreen = "ShowOnActiveScreen";
// Read both when an IconIndexView is built, deciding whether it gets its label, and at each of its
// draws, deciding whether the ring and disc are painted.
inline constexpr const char* ShowNumKeys = "ShowNumKeys";
inline constexpr const char* ShowOnScreen = "ShowOnScreen";
inline constexpr const char* CommandKeyIndexMigrated = "CommandKeyIndexMigrated";
inline constexpr const char* CommandKeyIndex = "CommandKeyIndex";
inline constexpr const char* SemitransparentIcons = "SemitransparentIcons";
inline constexpr const char* AppBadges = "AppBadges";
inline constexpr const char* KSXEnableAutomaticChecks = "KSXEnableAutomaticChecks";
inline constexpr const char* KSCheckForUpdatesInBackground = "KSCheckForUpdatesInBackground";
inline constexpr const char* ShowAppsIndex = "ShowAppsIndex";
inline constexpr const char* UKUpdaterChecksForBetaUpdates = "UKUpdaterChecksForBetaUpdates";
inline constexpr const char* HideMenuBarIcon = "HideMenuBarIcon";
inline constexpr const char* WindowSwitchEnabled = "WindowSwitchEnabled";
inline constexpr const char* WindowKeyIndex = "WindowKeyIndex";
inline constexpr const char* ThemeIndex = "ThemeIndex";
inline constexpr const char* StyleIndex = "StyleIndex";
inline constexpr const char* ShowHiddenAppsKey = "ShowHiddenAppsKey";
inline constexpr const char* ShowAllAppsKey = "ShowAllAppsKey";
inline constexpr const char* WindowSwitchShortcutKey = "WindowSwitchShortcutKey";
inline constexpr const char* UseTildeToWindowSwitch = "UseTildeToWindowSwitch";
inline constexpr const char* UseWToWindowSwitch = "UseWToWindowSwitch";
inline constexpr const char* EnableWindowSwitching = "EnableWindowSwitching";
inline constexpr const char* DeminimizeWindows = "DeminimizeWindows";
inline constexpr const char* AlwaysShowFinder = "AlwaysShowFinder";
inline constexpr const char* HideCaptions = "HideCaptions";
inline constexpr const char* DisableMouseHover = "DisableMouseHover";
inline constexpr const char* FullScreenMode = "FullScreenMode";
inline constexpr const char* NSApplicationCrashOnExceptions = "NSApplicationCrashOnExceptions";
}  // namespace keys
