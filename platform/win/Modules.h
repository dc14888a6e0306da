#pragma once
// Loading libraries by their Windows names: "ze_loader.dll" loads the file "ze_loader" or
// "libze_loader.so" beside our executables, else the system's "libze_loader.so" or
// "libze_loader.so.1".

#include <initializer_list>
#include <utility>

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

// Libraries the platform layer provides itself (stand-ins of system libraries such as
// "Setupapi.dll"): GetModuleHandleW finds one by its name, whatever its case, and GetProcAddress
// finds its exports. A second registration of a name adds to its exports.
void registerBuiltinModule(const char* name, std::initializer_list<std::pair<const char*, FARPROC>> exports);
// The built-in module of that name, or null.
HMODULE findBuiltinModule(LPCWSTR moduleName);

// The program's full path (module null only). Too small a buffer: the text is cut, the size is
// answered and the last error is ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);

}  // namespace vorn::win
