#pragma once
// printf-style formatting into a std::string, for log messages ("%s", "%d", "%zu", ...).

#include <string>

std::string BCStringWithFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
