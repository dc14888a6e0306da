#pragma once
// The client side of a driver's device: CreateFile("\\.\<name>") and DeviceIoControl over the
// device socket of the driver host and the connection's request ring (see DeviceIoProtocol.h and
// DeviceIoRing.h). A request that fits a slot goes through the ring; a larger one, or one that
// finds the ring full, through the socket. Several threads may have requests in flight on one
// handle.
//
// Each request carries the calling thread's current logical CPU (what CPU_ANY means to the
// driver): the CPU of its virtual affinity (currentLogicalCpu in Processors.h).
//
// The Windows names (CreateFileA/W, DeviceIoControl) are at the end; the handle they return is
// an entry of the process's handle table (Handles.h), closed with CloseHandle.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/win/FileApi.h"  // the access and disposition constants, openRegularFile
#include "platform/win/WinTypes.h"

namespace vorn::platform::deviceio {

class RingClientEnd;

// Windows errors the device calls report.
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorGenFailure = 31;
constexpr std::uint32_t kErrorInvalidParameter = 87;

// CreateFile desired-access bits.
constexpr std::uint32_t kGenericRead = 0x80000000u;
constexpr std::uint32_t kGenericWrite = 0x40000000u;
constexpr std::uint32_t kGenericAll = 0x10000000u;

class DeviceFile {
  public:
    ~DeviceFile();
    DeviceFile(const DeviceFile&) = delete;
    DeviceFile& operator=(const DeviceFile&) = delete;

    // DeviceIoControl: true on an NTSTATUS of success; otherwise false with the Windows error.
    // returned receives the bytes copied to output (at most outputLength).
    bool control(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                 std::uint32_t outputLength, std::uint32_t* returned, std::uint32_t& win32Error);
    // The NTSTATUS of the last request on this handle (for tests and diagnostics).
    std::int32_t lastStatus() const;
    std::uint32_t cpuCount() const { return cpuCount_; }

    // True when requests go through the request ring (tests).
    bool hasRing() const { return ring_ != nullptr; }

  private:
    friend std::shared_ptr<DeviceFile> openDevice(std::string_view, std::uint32_t, std::uint32_t&);
    DeviceFile(int fd, std::uint32_t access, std::uint32_t cpuCount, std::unique_ptr<RingClientEnd> ring);

    // One request and its reply on the socket, frame already built; with socketMutex_ held.
    bool exchangeLocked(const std::vector<char>& frame, void* output, std::uint32_t outputLength,
                        std::uint32_t* returned, std::uint32_t& win32Error);
    // The handle is of no more use: the host sees its end, and every request fails from now on.
    bool fail(std::uint32_t& win32Error);
    // The end of a request the host answered: its status and byte count as DeviceIoControl gives them.
    bool finish(std::int32_t status, std::uint32_t outputBytes, std::uint32_t* returned,
                std::uint32_t& win32Error);
    // True once the host has ended the connection (or this handle has), seen on the socket.
    bool hostGone() const;

    std::mutex socketMutex_;  // one request on the socket at a time
    const int fd_;            // closed with the handle only, so that no other descriptor takes its number
    std::atomic<bool> broken_{false};
    std::uint32_t access_ = 0;
    std::uint32_t cpuCount_ = 1;
    std::atomic<std::int32_t> lastStatus_{0};
    std::unique_ptr<RingClientEnd> ring_;
};

// CreateFile of "\\.\<name>": null with kErrorFileNotFound when no host serves the device, with
// kErrorAccessDenied when the host refuses this process.
std::shared_ptr<DeviceFile> openDevice(std::string_view win32Path, std::uint32_t desiredAccess,
                                       std::uint32_t& win32Error);

// The Windows error an NTSTATUS becomes (the subset drivers here return).
std::uint32_t win32ErrorFromStatus(std::int32_t status);

// The calling thread's current logical CPU as sent with each request.
std::uint32_t deviceIoCurrentCpu(std::uint32_t cpuCount);

}  // namespace vorn::platform::deviceio

namespace vorn::win {

struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

// Opens a device "\\.\<name>" served by a driver host; any path that is no device ("\\.\" or
// "\\?\") is a regular file (openRegularFile, FileApi.h). For a device, creationDisposition must
// be OPEN_EXISTING. Errors: ERROR_FILE_NOT_FOUND
// (no host serves it), ERROR_ACCESS_DENIED (the host refused this process).
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

// Sends one I/O control request and waits for it (overlapped I/O is not supported: a non-null
// overlapped fails with ERROR_INVALID_PARAMETER). FALSE with the Windows error of the driver's
// NTSTATUS (0xC0000363 gives ERROR_ACCESS_DISABLED_BY_POLICY); bytesReturned counts the bytes
// copied to outBuffer, never more than outBufferSize.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);

}  // namespace vorn::win
