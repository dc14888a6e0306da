/*
 * Turns a message box call into a line on standard error and answers OK at once, without waiting
 * for a user.
 */
#include "platform/win/MessageBox.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace vorn::win {

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT) {
    std::string line = caption != nullptr ? caption : "Error";
    line += ": ";
    line += text != nullptr ? text : "";
    if (line.back() != '\n') {
        line += '\n';
    }
    std::size_t done = 0;
    // Normally one pass suffices; the loop finishes a partial write and repeats an interrupted
    // one.
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            SetLastError(n < 0 ? winErrorFromErrno(errno) : ERROR_INVALID_FUNCTION);
            return 0;
        }
        done += static_cast<std::size_t>(n);
    }
    return IDOK;
}

}  // namespace vorn::win
