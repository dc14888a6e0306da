#pragma once
// Resources of executables, read and written as data: BeginUpdateResourceW, UpdateResourceW and
// EndUpdateResourceW on a PE32 or PE32+ file, and FindResourceW ... SizeofResource on the
// program's own resources or on a PE file opened with LoadLibraryExW(LOAD_LIBRARY_AS_DATAFILE),
// which reads the file and never runs or maps it as code.
//
// The program is no PE file here, so its own resources (help texts, its version block) are
// registered at start with registerProgramResource; GetModuleHandleW(nullptr) stands for them.
//
// Writing rebuilds the resource section as the last section of the image (after it only ".reloc"
// sections may follow, which move behind it); data after the last section (a signature) is kept
// and its directory entry follows it. The data directory, the section and image sizes and a
// checksum that was set are fixed; the file is replaced in one rename, so a failure leaves it as
// it was.

#include <cstdint>
#include <vector>

#include "platform/win/Modules.h"
#include "platform/win/WinTypes.h"

namespace vorn::win {

using HRSRC = void*;
using HGLOBAL = void*;

inline constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;  // no resource section
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
inline constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 1815;

inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
inline constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x00000020;

inline constexpr WORD RT_ICON_ID = 3;
inline constexpr WORD RT_STRING_ID = 6;
inline constexpr WORD RT_RCDATA_ID = 10;
inline constexpr WORD RT_GROUP_ICON_ID = 14;
inline constexpr WORD RT_VERSION_ID = 16;

// An integer resource identifier in the place of a name, as MAKEINTRESOURCEW makes it.
inline LPCWSTR makeIntResource(WORD id) {
    return reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(id));
}
inline bool isIntResource(LPCWSTR name) {
    return (reinterpret_cast<std::uintptr_t>(name) >> 16) == 0;
}

// Names are compared without regard to case and stored in capitals; "#123" means identifier 123.
HANDLE BeginUpdateResourceW(LPCWSTR fileName, BOOL deleteExistingResources);
// A null data pointer with size 0 deletes the resource.
BOOL UpdateResourceW(HANDLE update, LPCWSTR type, LPCWSTR name, WORD language, LPVOID data, DWORD size);
BOOL EndUpdateResourceW(HANDLE update, BOOL discard);

// With LOAD_LIBRARY_AS_DATAFILE or LOAD_LIBRARY_AS_IMAGE_RESOURCE only: other loads answer null
// with ERROR_NOT_SUPPORTED. Not a PE file: ERROR_BAD_EXE_FORMAT. Release with FreeLibrary.
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE reserved, DWORD flags);
// nullptr: the program's own resources; a built-in module (Modules.h) by its name; any other
// name: null with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleW(LPCWSTR moduleName);
// Any language: neutral first, then 1033, then the first there is.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
HRSRC FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL loaded);
DWORD SizeofResource(HMODULE module, HRSRC resource);

// Adds (or replaces) one of the program's own resources.
void registerProgramResource(LPCWSTR type, LPCWSTR name, WORD language, std::vector<std::uint8_t> bytes);

// For FreeLibrary: releases a module of LoadLibraryExW; false when the handle is none.
bool releaseDataModule(HMODULE module);
bool isDataModule(HMODULE module);

}  // namespace vorn::win
