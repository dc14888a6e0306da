#include "platform/win/Console.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "platform/win/Files.h"

namespace vorn::win {

namespace {

std::mutex standardLock;  // guards standard
HANDLE standard[3] = {nullptr, nullptr, nullptr};
std::weak_ptr<HandleObject> standardObjects[3];

}  // namespace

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
