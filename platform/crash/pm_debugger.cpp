/*
 * Reports a debugger attached when this process's entry says it is traced.
 */
#include "platform/crash/pm_debugger.h"

#include <unistd.h>

#include "platform/crash/pm_process_facts.h"

bool pm_debugger_attached() {
  pm_process_entry entry{};
  return pm_process_entry_read(getpid(), &entry) && entry.traced;
}
