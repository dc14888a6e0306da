#pragma once
// The standard handles of the process.

#include "platform/win/Handles.h"
#include "platform/win/WinTypes.h"

namespace vorn::win {

inline constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
inline constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

// A handle to standard input, output or error, the same one on every call until it is closed.
// It holds a copy of the descriptor, so closing it leaves the process's own stream (and the C++
// streams on it) open. A stream that is closed: null, as for a program without a console. Another
// value: INVALID_HANDLE_VALUE with ERROR_INVALID_PARAMETER.
HANDLE GetStdHandle(DWORD stdHandle);

// Whether the handle is a console (a terminal): TRUE with the mode (ENABLE_LINE_INPUT and
// ENABLE_ECHO_INPUT as the terminal has them), FALSE with ERROR_INVALID_HANDLE for anything else.
inline constexpr DWORD ENABLE_LINE_INPUT = 0x0002;
inline constexpr DWORD ENABLE_ECHO_INPUT = 0x0004;
BOOL GetConsoleMode(HANDLE console, LPDWORD mode);

// One key from the console of standard input, without echo; the console's mode is put back
// afterwards, also when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends the program during the wait. -1 at
// once when standard input is no console.
int _getch();

}  // namespace vorn::win
