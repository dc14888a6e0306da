#pragma once
// Handles over file descriptors (pipes; other parts of platform/ add files and devices), with
// ReadFile and WriteFile.

#include "platform/win/Handles.h"
#include "platform/win/WinTypes.h"

namespace vorn::win {

// A handle's file descriptor; closed with the object.
class FileDescriptorObject : public HandleObject {
  public:
    enum class Kind { File, Pipe };
    FileDescriptorObject(int fd, Kind kind) : fd_(fd), kind_(kind) {}
    ~FileDescriptorObject() override;
    FileDescriptorObject(const FileDescriptorObject&) = delete;
    FileDescriptorObject& operator=(const FileDescriptorObject&) = delete;
    int fd() const { return fd_; }
    Kind kind() const { return kind_; }

  private:
    int fd_;
    Kind kind_;
};

struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

// An anonymous pipe; its ends are not inherited by children unless passed as standard handles.
BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES attributes, DWORD size);
// Reading a pipe whose writers are gone: FALSE with ERROR_BROKEN_PIPE. Overlapped I/O is not offered.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped);
BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read, LPDWORD available,
                   LPDWORD leftThisMessage);

}  // namespace vorn::win
