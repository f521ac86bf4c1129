// The service program's side of the shared functions: its globals and its
// gateway client for them.
#pragma once

#include "kyvel_linux/kyvelcommon/KyvelCommon.h"
#include "kyvel_linux/kyvelcommon/SvcValues.h"

extern int g_log_level;
