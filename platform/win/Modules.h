#pragma once
// Loading libraries by their Windows names: "ze_loader.dll" loads the file "ze_loader" or
// "libze_loader.so" beside our executables, else the system's "libze_loader.so" or
// "libze_loader.so.1".

#include "platform/win/WinTypes.h"

namespace vorn::win {

using HMODULE = void*;
using FARPROC = void (*)();

// Not found: null with ERROR_MOD_NOT_FOUND.
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
HMODULE LoadLibraryA(LPCSTR fileName);
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);

// The program's full path (module null only). Too small a buffer: the text is cut, the size is
// answered and the last error is ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

}  // namespace vorn::win
