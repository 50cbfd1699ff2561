// The reconstruction stage types: one row per type, the thread procedure that runs it
// and the module number its errors carry.
#pragma once

#include <cstdint>

#include "platform/platform.h"

struct StageTypeInfo {
    uint32_t type;
    PlatThreadProc entry; // null while the stage is not built into the program
    uint32_t module;
    const char* name;
};

// The row of a type, or null for a value that is no stage type.
const StageTypeInfo* find_stage_type(uint32_t type);
