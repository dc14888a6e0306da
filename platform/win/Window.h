#pragma once
// Top-level windows, for programs that bring a worker's window to the front. There is no desktop
// here: no window is ever found, and the calls on a window fail.

#include "platform/win/WinTypes.h"

namespace vorn::win {

using HWND = void*;

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline const HWND HWND_TOPMOST = reinterpret_cast<HWND>(-1);

// The top-level window of that class (any, when null) and exact title; null when there is none,
// with the last error left at 0 as for a search that found nothing.
HWND FindWindowA(LPCSTR className, LPCSTR windowName);
// FALSE: the window was not visible before (always so here).
BOOL ShowWindow(HWND window, int command);
// FALSE with ERROR_INVALID_WINDOW_HANDLE: there is no window to move.
BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);

}  // namespace vorn::win
