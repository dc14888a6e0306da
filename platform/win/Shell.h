#pragma once
// Opening a document with the desktop's program for it. The program is the one QUORL_DOCUMENT_OPENER
// names (a path, or a name looked up on PATH), else "xdg-open" from PATH. It is started by argument
// vector, [opener, document], never through a command interpreter, so no character of the
// document's path has a meaning of its own.

#include "platform/win/Handles.h"
#include "platform/win/WinTypes.h"
#include "platform/win/Window.h"  // the show commands

namespace vorn::win {

using HINSTANCE = void*;

inline constexpr ULONG SEE_MASK_DEFAULT = 0x00000000;
inline constexpr ULONG SEE_MASK_NOCLOSEPROCESS = 0x00000040;  // hProcess receives the opener's process
inline constexpr DWORD ERROR_NO_ASSOCIATION = 1155;

struct SHELLEXECUTEINFOA {
    DWORD cbSize;  // sizeof(SHELLEXECUTEINFOA)
    ULONG fMask;
    void* hwnd;
    LPCSTR lpVerb;        // null or "open"
    LPCSTR lpFile;        // the document
    LPCSTR lpParameters;  // must be null or empty: a document takes none
    LPCSTR lpDirectory;   // the opener's working folder; null: ours
    int nShow;
    HINSTANCE hInstApp;  // above 32 on success, else the error code
    LPVOID lpIDList;
    LPCSTR lpClass;
    HANDLE hkeyClass;
    DWORD dwHotKey;
    HANDLE hIcon;
    HANDLE hProcess;  // with SEE_MASK_NOCLOSEPROCESS, the caller closes it
};
using LPSHELLEXECUTEINFOA = SHELLEXECUTEINFOA*;

// Starts the opener on the document (a relative path is made absolute first) and returns without
// waiting for it. Errors: ERROR_FILE_NOT_FOUND for a missing document or opener,
// ERROR_ACCESS_DENIED for an opener that exists and may not be run, ERROR_NO_ASSOCIATION for a verb other
// than "open", ERROR_INVALID_PARAMETER for a bad record, else the error of starting the opener.
BOOL ShellExecuteExA(LPSHELLEXECUTEINFOA info);

}  // namespace vorn::win
