/*
 * Wraps a C hardware-access library for MSRs, PCI configuration space and memory-mapped I/O behind
 * one shared object, and can trace the calls to a text file. Callers take the object from
 * getInstance, which also tries to open the trace, and run initialize before relying on
 * realCpuSignature_; terminate passes on to the library only after a successful initialize. The
 * MSR, PCI and memory methods format a trace line, pack their arguments into the library's records
 * or size-prefixed buffers, and turn a library status of 1 into true. The log descriptor is shared
 * state guarded by logMutex_, and while it is -1 trace lines are dropped.
 */
#include "readers/cpu/PlexaAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/win/Paths.h"

namespace vorn {
namespace {

PlexaAccess* instancePointer = nullptr;  // created on first use, never deleted

// Packs the location into one word: bus in bits 0-7, device in bits 8-12, function in bits 13-15.
// Bus 1, device 2, function 3 gives 0x1 | 0x200 | 0x6000 = 0x6201. Larger values are masked, so
// device 32 wraps to 0.
std::uint32_t packBdf(std::uint32_t bus, std::uint32_t device, std::uint32_t function) {
    return (bus & 0xFFu) | ((device & 0x1Fu) << 8) | ((function & 0x7u) << 13);
}

// Gives each function a 4 KiB window: base 0xE0000000 with bus 1, device 2, function 3 becomes
// 0xE0113000. The parts are ORed in unmasked, so the base must have those bits clear and device
// and function must stay below 32 and 8.
std::uint64_t configSpaceAddress(std::uint64_t base, std::uint32_t bus, std::uint32_t device,
                                 std::uint32_t function) {
    // Only the low 32 bits take the bus, device and function; the high half of the base stays.
    const std::uint32_t low =
        static_cast<std::uint32_t>(base) | (bus << 20) | (device << 15) | (function << 12);
    return (base & 0xFFFFFFFF00000000ull) | low;
}

// A log line: numbers in lower-case hexadecimal without prefix; signed values as their 32-bit
// two's-complement pattern.
class LogLine {
  public:
    explicit LogLine(const char* prefix) { out_ << prefix << std::hex; }
    LogLine& field(std::uint64_t value) {
        // The count puts the slash between fields only, so the first one follows the prefix
        // directly.
        if (count_++ > 0) out_ << '/';
        out_ << value;
        return *this;
    }
    // Going through the 32-bit type first stops sign extension: -1 is logged as ffffffff, not as
    // sixteen f digits.
    LogLine& field(std::int32_t value) {
        return field(static_cast<std::uint64_t>(static_cast<std::uint32_t>(value)));
    }
    // An exact match for 32-bit unsigned arguments; without it the call would be ambiguous between
    // the other two overloads.
    LogLine& field(std::uint32_t value) { return field(static_cast<std::uint64_t>(value)); }
    std::string str() const { return out_.str(); }

  private:
    std::ostringstream out_;
    int count_ = 0;
};

// The folder is usable for the call log only when nobody but its owner (root or this user) can
// change what is in it.
bool safeFolder(int dirFd) {
    struct stat st {};
    // Checks the open descriptor rather than a path, so the answer concerns the same directory
    // that the later unlinkat and openat calls work in.
    if (::fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Loops because write may accept only part of the text. An interrupted call is retried; another
// error ends the loop with false, possibly after some bytes have gone out.
bool writeAll(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::filesystem::path PlexaAccess::callLogFolder() {
    return win::tempFolder();
}

PlexaAccess* PlexaAccess::getInstance() {
    if (instancePointer == nullptr) instancePointer = new PlexaAccess();
    // Runs on each request, so a marker file created while the program is running takes effect at
    // the next getInstance call.
    instancePointer->openCallLogIfMarked();
    return instancePointer;
}

// Closes only the log; the instance stays. A later getInstance call with the marker still present
// deletes the old log and starts a new one.
void PlexaAccess::closeCallLogForTesting() {
    if (instancePointer == nullptr) return;
    std::lock_guard lock(instancePointer->logMutex_);
    if (instancePointer->logFd_ >= 0) ::close(instancePointer->logFd_);
    instancePointer->logFd_ = -1;
}

// The log is opt-in: it is opened only if the marker file exists in the log folder. Without the
// folder or the marker the method returns silently, and with a log already open it does nothing.
void PlexaAccess::openCallLogIfMarked() {
    std::lock_guard lock(logMutex_);
    if (logFd_ >= 0) return;

    const std::filesystem::path folder = callLogFolder();
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return;
    // Only the marker's existence matters; its content is not read. O_NONBLOCK keeps the open from
    // hanging if the name belongs to a FIFO.
    const int marker = ::openat(dirFd, kMarkerName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (marker < 0) {
        ::close(dirFd);
        return;
    }
    ::close(marker);

    int fd = -1;
    // A missing old log is fine, hence the ENOENT exception. O_EXCL then makes the open fail if
    // something reappears under that name after the unlink.
    if (safeFolder(dirFd)) {
        // Recreated at start-up; never through a link, and readable by its owner only.
        if (::unlinkat(dirFd, kLogName, 0) != 0 && errno != ENOENT) {
            fd = -1;
        } else {
            fd = ::openat(dirFd, kLogName, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                          0600);
        }
    }
    ::close(dirFd);
    // Reached for an unsuitable folder as well as a failed unlink or create. logFd_ stays -1, so
    // the next getInstance call tries again.
    if (fd < 0) {
        std::cout << "Unable to open PlexaCalls.txt file" << std::endl;
        return;
    }
    logFd_ = fd;
    // Written directly because logCall would lock logMutex_, which is already held here.
    writeAll(logFd_, "Successfully opened the file\n");
}

// Holding the lock for the whole write keeps lines from different threads from mixing.
void PlexaAccess::logCall(const std::string& line) {
    std::lock_guard lock(logMutex_);
    if (logFd_ < 0) return;
    writeAll(logFd_, line + "\n");
}

std::uint32_t PlexaAccess::initialize() {
    const std::uint32_t status = PlexaInitialize();
    if (status != 1) return status;
    // Set before the CPU ID is read, because logRealCpuId can throw; terminate then still reaches
    // PlexaTerminate.
    initialized_ = true;
    logRealCpuId();
    LibVersion version{};
    GetPlexaLibVersion(&version);
    return status;
}

std::uint32_t PlexaAccess::terminate() {
    // Returns 2 without calling the library when there is nothing to shut down, which includes a
    // second terminate in a row.
    if (!initialized_) return 2;
    initialized_ = false;
    return PlexaTerminate();
}

// Reads CPUID leaf 1 and keeps the signature without its stepping. Throws if the read fails, and
// the exception leaves initialize.
void PlexaAccess::logRealCpuId() {
    logCall("REAL CPU ID : ");
    CPUIDRecord record{};
    record.eax = 1;
    if (ReadCPUID(CPU_ANY, &record) != 1) throw std::runtime_error("Failed to get CPU ID");
    // The mask keeps bits 0-11 and 16-19, and the shift drops the four stepping bits. An eax of
    // 0xB40F40 becomes 0x40F40 and then 0x40F4, which is logged in decimal as 16628.
    realCpuSignature_ = (record.eax & 0xF0FFFu) >> 4;
    logCall(std::to_string(realCpuSignature_));
}

bool PlexaAccess::readMsr(std::int32_t cpu, std::uint32_t msr, std::uint64_t* value) {
    MSRRecord record{};
    record.cpu = static_cast<std::uint32_t>(cpu);
    record.msr = msr;
    const bool ok = ReadMSR(&record) == 1;
    // Logged after the read because the line includes the returned halves; a failed read is logged
    // too.
    logCall(
        LogLine("READ MSR : ").field(msr).field(record.loContent).field(record.hiContent).field(cpu).str());
    // Joins the halves: high 1 and low 2 give 0x100000002. This assignment also happens when the
    // read failed, so callers must check the result before using the value.
    if (value != nullptr) *value = (static_cast<std::uint64_t>(record.hiContent) << 32) | record.loContent;
    return ok;
}

bool PlexaAccess::writeMsr(std::int32_t cpu, std::uint32_t msr, std::uint64_t value) {
    MSRRecord record{};
    record.cpu = static_cast<std::uint32_t>(cpu);
    record.msr = msr;
    record.loContent = static_cast<std::uint32_t>(value);
    record.hiContent = static_cast<std::uint32_t>(value >> 32);
    // Logged before the write, so the line records the attempt, not its success.
    logCall(
        LogLine("WRITE MSR : ").field(msr).field(record.loContent).field(record.hiContent).field(cpu).str());
    return WriteMSR(&record) == 1;
}

namespace {

// A sized buffer of `size` data bytes, zero-filled, freed with the object.
class ScopedSizedBuffer {
  public:
    // The size goes into the first four bytes and the data follows, the layout the library is
    // handed through get(). For size 4 the vector holds 8 bytes. The size counts the data only,
    // not the prefix.
    explicit ScopedSizedBuffer(std::uint32_t size) : bytes_(sizeof(std::uint32_t) + size, 0) {
        std::memcpy(bytes_.data(), &size, sizeof size);
    }
    SizedBuffer* get() { return reinterpret_cast<SizedBuffer*>(bytes_.data()); }
    const std::uint8_t* data() const { return bytes_.data() + sizeof(std::uint32_t); }
    std::uint8_t* data() { return bytes_.data() + sizeof(std::uint32_t); }

  private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace

// Reads four bytes of configuration space at the given offset. The value is left untouched on
// failure, and a null pointer still performs the read but discards the result.
bool PlexaAccess::readPci(const PciLocation& l, std::uint32_t* value) {
    logCall(LogLine("READ PCI : ").field(l.bus).field(l.device).field(l.function).field(l.offset).str());
    ScopedSizedBuffer buffer(4);
    if (PCIRead(packBdf(l.bus, l.device, l.function), l.offset, buffer.get()) != 1) return false;
    if (value != nullptr) std::memcpy(value, buffer.data(), 4);
    return true;
}

// Writes the four bytes of w.value. The trace line gives the location but not the value.
bool PlexaAccess::writePci(const PciWrite& w) {
    logCall(LogLine("WRITE PCI : ").field(w.bus).field(w.device).field(w.function).field(w.offset).str());
    ScopedSizedBuffer buffer(4);
    std::memcpy(buffer.data(), &w.value, 4);
    return PCIWrite(packBdf(w.bus, w.device, w.function), w.offset, buffer.get()) == 1;
}

bool PlexaAccess::readMem(std::uint64_t base, std::int32_t size, void* out, std::uint32_t offset) {
    logCall(LogLine("READ MEM : ").field(base).field(size).field(offset).field(base).str());
    // Must come before the casts below, which would turn a negative size into a huge unsigned one.
    // Size 0 passes and still reaches the library.
    if (size < 0 || out == nullptr) return false;
    // The library fills a temporary buffer, so the caller's memory changes only after a successful
    // read.
    std::vector<std::uint8_t> temp(static_cast<std::size_t>(size));
    if (ReadMMIOStored(base, offset, temp.data(), static_cast<std::uint32_t>(size)) != 1) return false;
    std::memcpy(out, temp.data(), temp.size());
    return true;
}

bool PlexaAccess::readPciMem(std::uint64_t base, std::uint32_t bus, std::uint32_t device,
                             std::uint32_t function, std::uint32_t offset, std::int32_t size, void* out) {
    logCall(LogLine("READ MEM : ")
                .field(base)
                .field(bus)
                .field(device)
                .field(function)
                .field(offset)
                .field(size)
                .str());
    if (size < 0 || out == nullptr) return false;
    std::vector<std::uint8_t> temp(static_cast<std::size_t>(size));
    // The function's window address goes in as the base and the register offset stays a separate
    // argument.
    if (ReadMMIOStored(configSpaceAddress(base, bus, device, function), offset, temp.data(),
                       static_cast<std::uint32_t>(size)) != 1) {
        return false;
    }
    std::memcpy(out, temp.data(), temp.size());
    return true;
}

bool PlexaAccess::readDeviceMem(std::uint64_t base, std::uint32_t bus, std::uint32_t device,
                                std::uint32_t function, std::uint32_t offset, std::int32_t size, void* out) {
    logCall(LogLine("READ MEM : ")
                .field(base)
                .field(bus)
                .field(device)
                .field(function)
                .field(offset)
                .field(size)
                .str());
    // readPciMem logs as well, so one call leaves two identical lines in the trace.
    return readPciMem(base, bus, device, function, offset, size, out);
}

bool PlexaAccess::writeMem(std::uint64_t base, std::int32_t size, const void* source) {
    logCall(LogLine("WRITE MEM : ").field(base).field(size).str());
    if (size < 0 || source == nullptr) return false;
    // Copies exactly size bytes, so the source must hold at least that many; the library works on
    // the copy.
    std::vector<std::uint8_t> temp(static_cast<const std::uint8_t*>(source),
                                   static_cast<const std::uint8_t*>(source) + size);
    return WriteMMIOStored(base, 0, temp.data(), static_cast<std::uint32_t>(size)) == 1;
}

bool PlexaAccess::writePciMem(std::uint64_t base, std::uint32_t bus, std::uint32_t device,
                              std::uint32_t function, std::uint32_t offset, std::int32_t size,
                              const void* source) {
    logCall(LogLine("WRITE IO MEM : ")
                .field(base)
                .field(bus)
                .field(device)
                .field(function)
                .field(offset)
                .field(size)
                .str());
    if (size < 0 || source == nullptr) return false;
    std::vector<std::uint8_t> temp(static_cast<const std::uint8_t*>(source),
                                   static_cast<const std::uint8_t*>(source) + size);
    return WriteMMIOStored(configSpaceAddress(base, bus, device, function), offset, temp.data(),
                           static_cast<std::uint32_t>(size)) == 1;
}

bool PlexaAccess::writeDeviceMem(std::uint64_t base, std::uint32_t bus, std::uint32_t device,
                                 std::uint32_t function, std::uint32_t offset, std::int32_t size,
                                 const void* source) {
    logCall(LogLine("WRITE MEM : ")
                .field(base)
                .field(bus)
                .field(device)
                .field(function)
                .field(offset)
                .field(size)
                .str());
    // The checks and the write happen in writePciMem, which adds its own WRITE IO MEM line after
    // the one above.
    return writePciMem(base, bus, device, function, offset, size, source);
}

// The descriptor alone selects what is read; the buffer's size prefix of 4 gives the width. Unlike
// the methods above, the BAR reads add no trace line.
bool PlexaAccess::readPciBar32(DynamicBarDescriptor descriptor, std::uint32_t* value) {
    ScopedSizedBuffer buffer(4);
    if (ReadValuesfromPCIBarAddressDynamic(descriptor, buffer.get()) != 1) return false;
    if (value != nullptr) std::memcpy(value, buffer.data(), 4);
    return true;
}

// Same path as readPciBar32 with a size prefix of 8; the value stays unchanged on failure.
bool PlexaAccess::readPciBar64(DynamicBarDescriptor descriptor, std::uint64_t* value) {
    ScopedSizedBuffer buffer(8);
    if (ReadValuesfromPCIBarAddressDynamic(descriptor, buffer.get()) != 1) return false;
    if (value != nullptr) std::memcpy(value, buffer.data(), 8);
    return true;
}

}  // namespace vorn
