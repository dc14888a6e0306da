#pragma once
// Snapshots of the running processes. Executable names are the file names of the programs
// (without a ".exe" suffix, as the programs here have none).
// A snapshot lists the processes of this instance of the platform: those started with the same
// state folder (QUORL_STATE_DIR, or its default) as the caller's, the caller itself, and those whose
// environment may not be read (other users'). So instances side by side (tests, other users'
// installations) do not see each other's programs, as separate machines would not. Processes that
// are ending or have ended but are not yet reaped are not listed, nor are kernel threads.

#include "platform/win/Handles.h"
#include "platform/win/WinTypes.h"

namespace vorn::win {

inline constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;

struct PROCESSENTRY32 {
    DWORD dwSize;  // set to sizeof(PROCESSENTRY32) by the caller
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    CHAR szExeFile[MAX_PATH];
};
using LPPROCESSENTRY32 = PROCESSENTRY32*;

// Other kinds of snapshot: INVALID_HANDLE_VALUE with ERROR_INVALID_PARAMETER.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
// The end of the list: FALSE with ERROR_NO_MORE_FILES.
BOOL Process32First(HANDLE snapshot, LPPROCESSENTRY32 entry);
BOOL Process32Next(HANDLE snapshot, LPPROCESSENTRY32 entry);

}  // namespace vorn::win
