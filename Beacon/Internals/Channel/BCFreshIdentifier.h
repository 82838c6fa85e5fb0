#pragma once
// A fresh random UUID text for identifiers that need only be unique within this process (the
// internal id of one enqueue, the epoch of common-schema numbering). Only a failing system random
// source stops a UUID; a process-wide counter behind the prefix stands in then (logged).

#include <string>

std::string BCFreshIdentifier(const char* fallbackPrefix);
// The same, 15 random hex digits instead of a UUID: short enough for a string to hold without a
// heap allocation, for an id made on every enqueue, of which a process holds a few thousand at a
// time (60 bits keep them apart).
std::string BCFreshShortIdentifier(const char* fallbackPrefix);
