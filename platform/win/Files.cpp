/*
 * Puts Windows-style reads, writes and pipe peeks on top of POSIX descriptors. CreatePipe wraps
 * each end in a FileDescriptorObject and enters it in the handle table; the transfer calls look
 * the object up again and hold a reference while they run. Failures of the system calls are turned
 * from errno into the thread's last error.
 */
#include "platform/win/Files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace vorn::win {

// Runs when the last reference goes, so a read in progress on another thread keeps the descriptor
// open even after its handle is closed.
FileDescriptorObject::~FileDescriptorObject() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

namespace {

// The file of a synchronous read or write; null, with the error set, for a handle that is no file,
// an overlapped call, or a missing buffer.
std::shared_ptr<FileDescriptorObject> transferFile(HANDLE file, LPCVOID buffer, DWORD length,
                                                   LPOVERLAPPED overlapped) {
    auto f = lookupHandleAs<FileDescriptorObject>(file);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A null buffer is accepted when the length is zero, as nothing is then copied.
    if (overlapped != nullptr || (buffer == nullptr && length != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return f;
}

}  // namespace

// The security attributes and the size hint are ignored.
BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES, DWORD) {
    if (readPipe == nullptr || writePipe == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        SetLastError(winErrorFromErrno(errno));
        return FALSE;
    }
    *readPipe =
        insertHandle(std::make_shared<FileDescriptorObject>(fds[0], FileDescriptorObject::Kind::Pipe));
    *writePipe =
        insertHandle(std::make_shared<FileDescriptorObject>(fds[1], FileDescriptorObject::Kind::Pipe));
    return TRUE;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
    auto f = transferFile(file, buffer, toRead, overlapped);
    if (!f) {
        return FALSE;
    }
    // Cleared before the read, so a failed call reports zero bytes.
    if (read != nullptr) {
        *read = 0;
    }
    ssize_t n;
    do {
        n = ::read(f->fd(), buffer, toRead);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        SetLastError(errno == EPIPE ? ERROR_BROKEN_PIPE : winErrorFromErrno(errno));
        return FALSE;
    }
    // A pipe that gives zero bytes has lost all its writers, which is an error here; on a file the
    // same result is a normal end and succeeds with a count of 0. A request for zero bytes proves
    // neither.
    if (n == 0 && toRead != 0 && f->kind() == FileDescriptorObject::Kind::Pipe) {
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    if (read != nullptr) {
        *read = static_cast<DWORD>(n);
    }
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) {
    auto f = transferFile(file, buffer, toWrite, overlapped);
    if (!f) {
        return FALSE;
    }
    // write may take less than asked, so the loop goes on from where it stopped: if 60 of 100
    // bytes are taken, the next call sends 40 from offset 60. On failure the caller still learns
    // how many bytes went out.
    DWORD done = 0;
    while (done < toWrite) {
        ssize_t n = ::write(f->fd(), static_cast<const char*>(buffer) + done, toWrite - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            if (written != nullptr) {
                *written = done;
            }
            // EPIPE arrives here only if SIGPIPE does not end the process first, as its default
            // action would.
            SetLastError(errno == EPIPE ? ERROR_BROKEN_PIPE : winErrorFromErrno(errno));
            return FALSE;
        }
        done += static_cast<DWORD>(n);
    }
    if (written != nullptr) {
        *written = done;
    }
    return TRUE;
}

BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read, LPDWORD available,
                   LPDWORD leftThisMessage) {
    auto f = lookupHandleAs<FileDescriptorObject>(pipe);
    if (!f || f->kind() != FileDescriptorObject::Kind::Pipe) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int pending = 0;
    if (::ioctl(f->fd(), FIONREAD, &pending) != 0) {
        SetLastError(winErrorFromErrno(errno));
        return FALSE;
    }
    // A hang-up counts only once the pipe is empty; with bytes still waiting the call succeeds, so
    // the reader can drain them before seeing the broken pipe. The poll has a zero timeout and
    // does not block.
    if (pending == 0) {
        pollfd p{f->fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0) {
            SetLastError(ERROR_BROKEN_PIPE);
            return FALSE;
        }
    }
    if (buffer != nullptr && size != 0) {
        // Peeking without consuming is not offered on a plain pipe; report what is waiting.
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (read != nullptr) {
        *read = 0;
    }
    if (available != nullptr) {
        *available = static_cast<DWORD>(pending);
    }
    if (leftThisMessage != nullptr) {
        *leftThisMessage = 0;
    }
    return TRUE;
}

}  // namespace vorn::win
