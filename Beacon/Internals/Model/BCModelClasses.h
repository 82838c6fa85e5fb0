#pragma once
// Registers every record class of the telemetry's data side with the archive registry, so that
// reading an archive gives back objects of their own classes. Call before the first read; safe
// to call any number of times from any thread.

namespace BCModelClasses {
void registerAll();
}
