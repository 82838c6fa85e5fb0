#pragma once
// The system log lives in platform/log, below the queues and crypto that log through it too.
#include "platform/log/system_log.h"
