#pragma once
// A fresh random UUID text for identifiers that need only be unique within this process (the
// internal id of one enqueue, the epoch of common-schema numbering). Only a failing system random
// source stops a UUID; a process-wide counter behind the prefix stands in then (logged).

#include <string>

std::string BCFreshIdentifier(const char* fallbackPrefix);
