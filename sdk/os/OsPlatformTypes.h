#pragma once
// Records of the platform that the OS layer's signatures carry.

#include "platform/win/Processors.h"
#include "platform/win/Registry.h"

#include <cstdint>

using GROUP_AFFINITY = vorn::win::GROUP_AFFINITY;
using HKEY = vorn::win::HKEY;

// Not yet served by the platform layer: the process record. The process runner that takes it is
// declared and not built until the platform provides its processes.
struct PROCESS_INFORMATION {
    void* hProcess;
    void* hThread;
    std::uint32_t dwProcessId;
    std::uint32_t dwThreadId;
};
