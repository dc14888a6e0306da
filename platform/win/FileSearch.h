#pragma once
// Listing a folder by a pattern ("folder\*", "folder\*.json"; '*' and '?' wildcards in the last
// component), the Windows way: "." and ".." come first, folders carry FILE_ATTRIBUTE_DIRECTORY,
// the end of the list is ERROR_NO_MORE_FILES. The folder goes through the path mapping.

#include "platform/win/Handles.h"
#include "platform/win/SystemInfo.h"
#include "platform/win/WinTypes.h"

namespace vorn::win {

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x01;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x02;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;

struct WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAA = WIN32_FIND_DATAA*;

// What every listing handle is, so that FindClose takes the A and the W listings alike.
class SearchObject : public HandleObject {};

// No match: INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND; a missing folder: ERROR_PATH_NOT_FOUND.
HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data);
BOOL FindNextFileA(HANDLE search, LPWIN32_FIND_DATAA data);
BOOL FindClose(HANDLE search);

// Whether `name` matches `pattern` ('*' any run, '?' any one character), case-insensitive as
// names are on Windows; the listings of both character widths use it.
bool wildcardMatches(const char* pattern, const char* name);

}  // namespace vorn::win
