#pragma once
// Files by path, the Windows way, over plain POSIX files: opening regular files (CreateFileA/W of
// platform/deviceio/DeviceIo.h hand every path that is no device here), sizes, copies, deletion,
// folders, listing with wide names, attributes and file times, and the system message texts as
// wide text.
//
// Paths go through the one path mapping (Paths.h), so "\" separators work as "/". The read-only
// attribute is the absence of every write bit and is honoured for every caller, root included;
// the archive attribute is reported for every file; hidden, system and creation times have no
// place on Linux and are dropped when set.

#include "platform/win/FileSearch.h"
#include "platform/win/Files.h"
#include "platform/win/SystemInfo.h"
#include "platform/win/WinTypes.h"

namespace vorn::win {

// CreateFileA/W's access, sharing and disposition values, for files and devices alike.
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD GENERIC_ALL = 0x10000000u;
inline constexpr DWORD FILE_SHARE_READ = 1;
inline constexpr DWORD FILE_SHARE_WRITE = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x04;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
inline constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_DIRECTORY = 267;

// Opens a regular file (the non-device half of CreateFileA/W). A folder or a special file (pipe,
// socket, device node) is refused with ERROR_ACCESS_DENIED, so a pipe in a folder cannot block a
// reader; write access to a read-only file likewise.
HANDLE openRegularFile(LPCSTR fileName, DWORD desiredAccess, DWORD creationDisposition);

// Low 32 bits of the size; the high part into sizeHigh when given (else a size of 4 GiB or more
// answers INVALID_FILE_SIZE with ERROR_INVALID_PARAMETER).
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL DeleteFileW(LPCWSTR fileName);
// Copies the bytes and the read-only attribute; failIfExists refuses an existing target with
// ERROR_FILE_EXISTS. A failed copy leaves no partial target behind.
BOOL CopyFileW(LPCWSTR existing, LPCWSTR target, BOOL failIfExists);
// Length without the terminator; a buffer too small answers the size needed with it.
DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer);
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes);
DWORD GetFileAttributesW(LPCWSTR fileName);
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes);

// The last-write time is the file's modification time; a creation time is accepted and dropped
// (Linux keeps none that can be set); a null time is left alone.
BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite);
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess,
                 const FILETIME* lastWrite);
// Local file times are UTC file times shifted by the local offset in force at that moment.
BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime);
BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, LPFILETIME fileTime);
// DOS date: bits 15-9 year since 1980, 8-5 month, 4-0 day; DOS time: 15-11 hour, 10-5 minute,
// 4-0 seconds / 2. Years outside 1980-2107 are refused with ERROR_INVALID_PARAMETER.
BOOL FileTimeToDosDateTime(const FILETIME* fileTime, WORD* fatDate, WORD* fatTime);
BOOL DosDateTimeToFileTime(WORD fatDate, WORD fatTime, LPFILETIME fileTime);

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

// As FindFirstFileA, with wide names; a folder that exists but cannot be read answers
// ERROR_ACCESS_DENIED (never an empty listing), and a name too long for cFileName is refused with
// ERROR_FILENAME_EXCED_RANGE when the listing reaches it. Symbolic links are described by their
// targets; a dangling one is listed as a file that cannot be opened.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL FindNextFileW(HANDLE search, LPWIN32_FIND_DATAW data);

// FormatMessageA's texts as wide text (FORMAT_MESSAGE_FROM_SYSTEM; with
// FORMAT_MESSAGE_ALLOCATE_BUFFER the block is released with LocalFree).
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, void* arguments);

}  // namespace vorn::win
