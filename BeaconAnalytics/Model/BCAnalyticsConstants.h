#pragma once
// Names the analytics service shares with its model, tracker and targets.

inline constexpr const char* kBCAnalyticsLogTag = "BeaconAnalytics";
inline constexpr const char* kBCAnalyticsGroupId = "Analytics";
inline constexpr const char* kBCAnalyticsCriticalGroupId = "Analytics_critical";
inline constexpr const char* kBCCommonSchemaGroupSuffix = "/one";
