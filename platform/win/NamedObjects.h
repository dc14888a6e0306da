#pragma once
// Mutexes, events and shared memory with the Windows lifetimes the system relies on:
// - a named object exists while any process holds a handle to it (or a view of it); when the last
//   holder closes it or dies, even by SIGKILL, it is gone and its contents with it;
// - a mutex whose owner thread or process dies passes to the next waiter with WAIT_ABANDONED;
// - "Global\" and "Local\" name prefixes name the same object (one session here);
// - named objects live in the platform state folder, readable and writable by their creator's
//   user only (a null access list is not honoured).
// Handles are not shared with a child made by fork() without exec: open them after the fork.

#include "platform/win/Handles.h"
#include "platform/win/WinTypes.h"

namespace vorn::win {

inline constexpr DWORD DELETE = 0x00010000u;
inline constexpr DWORD SYNCHRONIZE = 0x00100000u;
inline constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000u;
inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001u;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001u;
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002u;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003u;

inline constexpr DWORD PAGE_READONLY = 0x02u;
inline constexpr DWORD PAGE_READWRITE = 0x04u;
inline constexpr DWORD PAGE_EXECUTE_READWRITE = 0x40u;
inline constexpr DWORD SEC_COMMIT = 0x08000000u;
inline constexpr DWORD FILE_MAP_COPY = 0x0001u;
inline constexpr DWORD FILE_MAP_WRITE = 0x0002u;
inline constexpr DWORD FILE_MAP_READ = 0x0004u;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001Fu;

// Mutexes. CreateMutex opens an existing one (last error ERROR_ALREADY_EXISTS, initial ownership
// ignored); a name taken by another kind of object fails with ERROR_INVALID_HANDLE.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
HANDLE OpenMutexA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);  // absent: ERROR_FILE_NOT_FOUND
HANDLE OpenMutexW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);  // not the owner: ERROR_NOT_OWNER

// True while a handle to a named mutex, event or section reaches the object its name reaches now:
// false once the platform state folder changed or the object's file was removed (and perhaps
// made anew). A holder that keeps a handle across uses checks it before each use.
bool IsNamedObjectCurrent(HANDLE object);

// Events, manual or automatic reset.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name);
HANDLE OpenEventA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
HANDLE OpenEventW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Shared memory backed by the paging file (file handle INVALID_HANDLE_VALUE; other file handles
// answer ERROR_NOT_SUPPORTED). A new section reads zero. Views are aligned to 64 KiB offsets.
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCSTR name);
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, LPCWSTR name);
HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
HANDLE OpenFileMappingW(DWORD desiredAccess, BOOL inheritHandle, LPCWSTR name);
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID baseAddress);

}  // namespace vorn::win
