#include "platform/win/Console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <mutex>

#include "platform/win/Files.h"

namespace vorn::win {

namespace {

std::mutex standardLock;  // guards standard
HANDLE standard[3] = {nullptr, nullptr, nullptr};
std::weak_ptr<HandleObject> standardObjects[3];

// The console's mode while _getch waits, put back by a signal that ends the program.
termios savedConsole{};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreConsoleAndEnd(int signal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedConsole);
    ::raise(signal);  // the handler was reset: the signal's own action now
}

}  // namespace

BOOL GetConsoleMode(HANDLE console, LPDWORD mode) {
    const auto file = lookupHandleAs<FileDescriptorObject>(console);
    termios t{};
    if (!file || ::tcgetattr(file->fd(), &t) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (mode != nullptr) {
        *mode = ((t.c_lflag & ICANON) != 0 ? ENABLE_LINE_INPUT : 0) |
                ((t.c_lflag & ECHO) != 0 ? ENABLE_ECHO_INPUT : 0);
    }
    return TRUE;
}

int _getch() {
    if (::tcgetattr(STDIN_FILENO, &savedConsole) != 0) return -1;
    struct sigaction restore {};
    restore.sa_handler = restoreConsoleAndEnd;
    restore.sa_flags = SA_RESETHAND;
    struct sigaction previous[std::size(kEndingSignals)]{};
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
        ::sigaction(kEndingSignals[i], &restore, &previous[i]);
    termios raw = savedConsole;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    unsigned char key = 0;
    ssize_t got = -1;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
        do {
            got = ::read(STDIN_FILENO, &key, 1);
        } while (got < 0 && errno == EINTR);
    }
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedConsole);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
        ::sigaction(kEndingSignals[i], &previous[i], nullptr);
    return got == 1 ? key : -1;
}

HANDLE GetStdHandle(DWORD stdHandle) {
    if (stdHandle != STD_INPUT_HANDLE && stdHandle != STD_OUTPUT_HANDLE && stdHandle != STD_ERROR_HANDLE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const int fd = static_cast<int>(STD_INPUT_HANDLE - stdHandle);
    std::lock_guard lock(standardLock);
    // The handle given out before, while it is still open on the same object.
    if (auto previous = standardObjects[fd].lock(); previous && lookupHandle(standard[fd]) == previous) {
        return standard[fd];
    }
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
        standard[fd] = nullptr;
        standardObjects[fd].reset();
        return nullptr;
    }
    struct stat st {};
    const bool pipe = ::fstat(copy, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    auto object = std::make_shared<FileDescriptorObject>(
        copy, pipe ? FileDescriptorObject::Kind::Pipe : FileDescriptorObject::Kind::File);
    standardObjects[fd] = object;
    standard[fd] = insertHandle(std::move(object));
    return standard[fd];
}

}  // namespace vorn::win
