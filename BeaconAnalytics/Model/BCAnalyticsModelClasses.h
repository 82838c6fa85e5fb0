#pragma once
// Lets stored analytics logs be read back as their own classes.

namespace BCAnalyticsModelClasses {
// Registers the event, page and start-session logs and the event property set (once per
// process; safe from any thread).
void registerAll();
}  // namespace BCAnalyticsModelClasses
