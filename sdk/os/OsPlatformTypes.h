#pragma once
// Records of the platform that the OS layer's signatures carry (group affinity, process
// information, registry key). Until the platform layer provides its own, they are declared here
// and the functions that use them are not built.
#include <cstdint>
struct GROUP_AFFINITY {
    std::uint64_t Mask;
    std::uint16_t Group;
    std::uint16_t Reserved[3];
};
struct PROCESS_INFORMATION {
    void* hProcess;
    void* hThread;
    std::uint32_t dwProcessId;
    std::uint32_t dwThreadId;
};
using HKEY = void*;
