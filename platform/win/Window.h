#pragma once
// Top-level windows, for a worker program that shows one and for programs that bring a worker's
// window to the front. There is no desktop here: a window is a record in the state folder
// ("windows/"), with its class, title, visibility and topmost flag, which every process of the
// same state folder sees. It lasts until DestroyWindow or the end of the process that created it.

#include "platform/win/WinTypes.h"

namespace vorn::win {

using HWND = void*;

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080;
inline const HWND HWND_TOPMOST = reinterpret_cast<HWND>(-1);
inline const HWND HWND_NOTOPMOST = reinterpret_cast<HWND>(-2);
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_EX_TOPMOST = 0x00000008;
inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

// A top-level window of this process: visible when `style` has WS_VISIBLE, topmost when `exStyle`
// has WS_EX_TOPMOST. Position, size, parent, menu and creation data are not kept. Null when the
// record cannot be written, with the last error set.
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HANDLE menu, HANDLE instance, LPVOID param);
// Only the process that created the window may destroy it (ERROR_ACCESS_DENIED otherwise).
BOOL DestroyWindow(HWND window);

// The top-level window of that class (any, when null) and exact title; null when there is none,
// with the last error left at 0 as for a search that found nothing.
HWND FindWindowA(LPCSTR className, LPCSTR windowName);
// SW_HIDE hides the window, any other command shows it. TRUE when it was visible before; FALSE
// with ERROR_INVALID_WINDOW_HANDLE for a window that does not exist.
BOOL ShowWindow(HWND window, int command);
// HWND_TOPMOST and HWND_NOTOPMOST set and clear the topmost flag; SWP_SHOWWINDOW and
// SWP_HIDEWINDOW show and hide the window. FALSE with ERROR_INVALID_WINDOW_HANDLE for a window that
// does not exist.
BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
BOOL IsWindowVisible(HWND window);
// GWL_STYLE: WS_VISIBLE when visible; GWL_EXSTYLE: WS_EX_TOPMOST when topmost. 0 with
// ERROR_INVALID_WINDOW_HANDLE for a window that does not exist.
LONG GetWindowLongA(HWND window, int index);
// The process that created the window (0 for none); its thread is reported as the process.
DWORD GetWindowThreadProcessId(HWND window, LPDWORD processId);

}  // namespace vorn::win
