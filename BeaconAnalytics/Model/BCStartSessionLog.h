#pragma once
// The log that announces a new session (type "startSession"); its sid is the new session's id,
// set by the session tracker, never stamped by it.

#include "Beacon/Internals/Model/BCAbstractLog.h"

class BCStartSessionLog : public BCAbstractLog, public BCNoAutoAssignSessionIdLog {
 public:
  static constexpr const char* kType = "startSession";
  BCStartSessionLog() { setType(kType); }
  std::string className() const override { return "BCStartSessionLog"; }
};
