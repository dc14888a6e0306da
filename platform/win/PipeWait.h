#pragma once
// A bounded wait on the read end of a pipe, where a program would otherwise poll PeekNamedPipe.

#include "platform/win/Handles.h"
#include "platform/win/WinTypes.h"

namespace vorn::win {

// Waits up to `milliseconds` (INFINITE: no limit) until a ReadFile on the pipe would not block:
// data has arrived or every writer has gone. WAIT_OBJECT_0 then, else WAIT_TIMEOUT; WAIT_FAILED
// with ERROR_INVALID_HANDLE for a handle that is no pipe or file.
DWORD waitForPipeInput(HANDLE readPipe, DWORD milliseconds);

}  // namespace vorn::win
