#pragma once
// The client side of a driver's device: CreateFile("\\.\<name>") and DeviceIoControl over the
// device socket of the driver host (see DeviceIoProtocol.h).
//
// Each request carries the calling thread's current logical CPU (what CPU_ANY means to the
// driver). Until the processor-group stand-in provides virtual affinity, the current CPU is the
// one set with setDeviceIoCurrentCpu for the thread, else the host CPU the thread runs on
// (modulo the machine's CPU count).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace vorn::platform::deviceio {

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

private:
    friend std::shared_ptr<DeviceFile> openDevice(std::string_view, std::uint32_t, std::uint32_t&);
    DeviceFile(int fd, std::uint32_t access, std::uint32_t cpuCount) : fd_(fd), access_(access), cpuCount_(cpuCount) {}

    mutable std::mutex mutex_;  // one request at a time per handle; guards fd_ and lastStatus_
    int fd_ = -1;
    std::uint32_t access_ = 0;
    std::uint32_t cpuCount_ = 1;
    std::int32_t lastStatus_ = 0;
};

// CreateFile of "\\.\<name>": null with kErrorFileNotFound when no host serves the device, with
// kErrorAccessDenied when the host refuses this process.
std::shared_ptr<DeviceFile> openDevice(std::string_view win32Path, std::uint32_t desiredAccess,
                                       std::uint32_t& win32Error);

// The Windows error an NTSTATUS becomes (the subset drivers here return).
std::uint32_t win32ErrorFromStatus(std::int32_t status);

// The calling thread's current logical CPU seam (see above); -1 clears the override.
void setDeviceIoCurrentCpu(int cpu);
std::uint32_t deviceIoCurrentCpu(std::uint32_t cpuCount);

}  // namespace vorn::platform::deviceio
