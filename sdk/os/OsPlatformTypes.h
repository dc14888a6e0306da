#pragma once
// Records of the platform that the OS layer's signatures carry.

#include "platform/win/Processors.h"

#include <cstdint>

using GROUP_AFFINITY = vorn::win::GROUP_AFFINITY;

// Not yet served by the platform layer: the process record and the registry key. The functions
// that take them are declared and not built until the platform provides them.
struct PROCESS_INFORMATION {
    void* hProcess;
    void* hThread;
    std::uint32_t dwProcessId;
    std::uint32_t dwThreadId;
};
using HKEY = void*;
