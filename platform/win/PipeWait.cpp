/*
 * Turns the handle into its file descriptor and polls that for input until it is ready, the time
 * is up or poll fails.
 */
#include "platform/win/PipeWait.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

#include "platform/win/Files.h"

namespace vorn::win {

DWORD waitForPipeInput(HANDLE readPipe, DWORD milliseconds) {
    auto file = lookupHandleAs<FileDescriptorObject>(readPipe);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    using Clock = std::chrono::steady_clock;
    // A fixed deadline keeps signals from prolonging the wait, since each new round polls just for
    // what is left.
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        int timeout = -1;
        if (milliseconds != INFINITE) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // Once the deadline has passed, a zero timeout still checks the descriptor without
            // blocking.
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd p{file->fd(), POLLIN, 0};
        const int ready = ::poll(&p, 1, timeout);
        if (ready > 0) {
            return WAIT_OBJECT_0;  // data, a hang-up or an error: the read tells which
        }
        if (ready == 0) {
            return WAIT_TIMEOUT;
        }
        if (errno != EINTR) {
            SetLastError(winErrorFromErrno(errno));
            return WAIT_FAILED;
        }
    }
}

}  // namespace vorn::win
