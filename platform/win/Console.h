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

// Ours, not a Windows call, for a program that is ending: from now on its writes to standard
// output and error never wait for a reader (a stalled terminal, pipe or socket). Each stream that
// could block gets a non-blocking way to the same file in its place (a pipe or terminal is opened
// anew, so the description the shell or terminal shares stays as it was; a socket, which cannot be
// opened anew, has its own description made non-blocking); what a stream cannot take at once is
// dropped. A write that already waits, on any thread, is ended. Safe to call more than once.
void ReleaseStandardStreams();

}  // namespace vorn::win
