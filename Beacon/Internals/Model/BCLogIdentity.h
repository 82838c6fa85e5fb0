#pragma once
// Whether two log objects are copies of one log, such as a log read back from the store and the
// same log kept elsewhere (the crash-time buffer). Copies made at different moments need not be
// equal field for field: the store archives a log after its channel prepared it, so a field may
// be set in one copy and left out (or empty) in the other.

class BCLog;

// A log with an id (every event, error and attachment) is the same log as another of its type with
// that id. A log without one that the crash-time buffer kept carries a local id (BCAbstractLog::
// localId), in every copy: two such logs are the same when their local ids are, so two pages of one
// name, properties and millisecond stay two logs. Otherwise (logs stored before local ids) a log
// without an id is the same as another that reads the same to the collector: the same JSON, where
// an empty field is left out as an unset one is.
bool BCIsSameLog(const BCLog& a, const BCLog& b);
