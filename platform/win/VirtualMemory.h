#pragma once
// Reserving and committing memory, at a chosen address when asked (the address must then be
// exactly the one given, or the call fails with ERROR_INVALID_ADDRESS).

#include "platform/win/WinTypes.h"

namespace vorn::win {

inline constexpr DWORD MEM_COMMIT = 0x00001000;
inline constexpr DWORD MEM_RESERVE = 0x00002000;
inline constexpr DWORD MEM_DECOMMIT = 0x00004000;
inline constexpr DWORD MEM_RELEASE = 0x00008000;
inline constexpr DWORD PAGE_NOACCESS = 0x01;
inline constexpr DWORD PAGE_EXECUTE_READ = 0x20;
// PAGE_READONLY, PAGE_READWRITE and PAGE_EXECUTE_READWRITE are in NamedObjects.h.

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect);
// MEM_RELEASE takes the base address of a region and size 0.
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType);

}  // namespace vorn::win
