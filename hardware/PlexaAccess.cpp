/*
 * Carries MSR, PCI configuration, memory-mapped and BAR requests to the hardware interface and
 * turns its status 1 into true. MSR, PCI and memory requests also hand a text line to logCall,
 * which drops it while the log is closed. The log is opened from getInstance, so an object
 * constructed directly over other hardware keeps none. Memory requests meet in readStored and
 * writeStored, after the configuration-space variants have folded bus, device and function into
 * the address. The log descriptor is shared state under logMutex_; initialize must succeed before
 * terminate releases anything.
 */
#include "hardware/PlexaAccess.h"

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

// Bus goes to bit 20 upwards, device to bit 15 and function to bit 12, leaving 4 KiB of registers
// per function for the offset. With base 0xE0000000, bus 1, device 2 and function 3 the result is
// 0xE0113000. The fields are ORed in, not added, so the base must have those bits clear, and
// device must stay below 32 and function below 8 or they spill into the next field.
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
    // std::hex stays set on the stream, so it holds for each later field.
    explicit LogLine(const char* prefix) { out_ << prefix << std::hex; }
    LogLine& field(std::uint64_t value) {
        // The separator goes in front of every field but the first, so MSR 0x38F with halves 7 and
        // 0 on processor 2 gives "READ MSR : 38f/7/0/2".
        if (count_++ > 0) out_ << '/';
        out_ << value;
        return *this;
    }
    // Going through the 32-bit type first keeps -1 at ffffffff; a direct conversion to 64 bits
    // would extend the sign to sixteen digits.
    LogLine& field(std::int32_t value) {
        return field(static_cast<std::uint64_t>(static_cast<std::uint32_t>(value)));
    }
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
    // Checks the open descriptor, not the path, so the answer holds for the very directory the
    // caller then works in with openat and unlinkat.
    if (::fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A write may take fewer bytes than asked, so the loop goes on from where it stopped, and an
// interrupted call is repeated. On any other error it returns false, and the part already written
// stays in the file.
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

// The line of a request on a device's configuration space behind an ECAM base.
std::string deviceMemLine(const char* prefix, std::uint64_t base, std::uint32_t bus, std::uint32_t device,
                          std::uint32_t function, std::uint32_t offset, std::int32_t size) {
    return LogLine(prefix)
        .field(base)
        .field(bus)
        .field(device)
        .field(function)
        .field(offset)
        .field(size)
        .str();
}

// `size` bytes at base+offset through a buffer of its own, so a failed read leaves `out` untouched.
bool readStored(telemetry::IHardwareAccess& hardware, std::uint64_t base, std::uint32_t offset,
                std::int32_t size, void* out) {
    // The sign is tested before the cast, since a negative size would turn into a huge allocation.
    if (size < 0 || out == nullptr) return false;
    std::vector<std::uint8_t> temp(static_cast<std::size_t>(size));
    if (hardware.ReadMMIOStored(base, offset, temp.data(), static_cast<std::uint32_t>(size)) != 1)
        return false;
    std::memcpy(out, temp.data(), temp.size());
    return true;
}

bool writeStored(telemetry::IHardwareAccess& hardware, std::uint64_t base, std::uint32_t offset,
                 std::int32_t size, const void* source) {
    if (size < 0 || source == nullptr) return false;
    std::vector<std::uint8_t> temp(static_cast<const std::uint8_t*>(source),
                                   static_cast<const std::uint8_t*>(source) + size);
    return hardware.WriteMMIOStored(base, offset, temp.data(), static_cast<std::uint32_t>(size)) == 1;
}

}  // namespace

std::filesystem::path PlexaAccess::callLogFolder() {
    return win::tempFolder();
}

PlexaAccess::~PlexaAccess() {
    if (logFd_ >= 0) ::close(logFd_);
}

PlexaAccess* PlexaAccess::getInstance() {
    if (instancePointer == nullptr) instancePointer = new PlexaAccess(telemetry::ProductionHardware());
    instancePointer->openCallLogIfMarked();
    return instancePointer;
}

void PlexaAccess::closeCallLogForTesting() {
    if (instancePointer == nullptr) return;
    std::lock_guard lock(instancePointer->logMutex_);
    // Descriptor 0 is valid, so -1 marks the closed state; without the reset below,
    // openCallLogIfMarked would take the log for open and return early.
    if (instancePointer->logFd_ >= 0) ::close(instancePointer->logFd_);
    instancePointer->logFd_ = -1;
}

// Opens the folder once and reaches marker and log relative to that descriptor, so renaming or
// replacing the path midway cannot lead to another folder. The marker counts by its presence; its
// content is not read.
void PlexaAccess::openCallLogIfMarked() {
    std::lock_guard lock(logMutex_);
    if (logFd_ >= 0) return;

    const std::filesystem::path folder = callLogFolder();
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return;
    // O_NONBLOCK keeps a FIFO of this name from blocking the open until a writer appears, which
    // would happen with logMutex_ held and stall every logging thread.
    const int marker = ::openat(dirFd, kMarkerName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (marker < 0) {
        ::close(dirFd);
        return;
    }
    ::close(marker);

    int fd = -1;
    // The folder is checked before the unlink, so nothing is deleted or created in a folder that
    // fails the check.
    if (safeFolder(dirFd)) {
        // Recreated at start-up; never through a link, and readable by its owner only.
        if (::unlinkat(dirFd, kLogName, 0) != 0 && errno != ENOENT) {
            fd = -1;
        } else {
            // With O_EXCL the open fails if the name exists again after the unlink, so the log is
            // a newly created file.
            fd = ::openat(dirFd, kLogName, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                          0600);
        }
    }
    ::close(dirFd);
    // logFd_ stays -1 here, so the next getInstance call tries again and repeats the message while
    // the marker remains.
    if (fd < 0) {
        std::cout << "Unable to open PlexaCalls.txt file" << std::endl;
        return;
    }
    logFd_ = fd;
    writeAll(logFd_, "Successfully opened the file\n");
}

void PlexaAccess::logCall(const std::string& line) {
    std::lock_guard lock(logMutex_);
    if (logFd_ < 0) return;
    // The result is dropped on purpose of the flow: a failed log write does not change the outcome
    // of the register access.
    writeAll(logFd_, line + "\n");
}

std::uint32_t PlexaAccess::initialize() {
    const std::uint32_t status = hardware_.PlexaInitialize();
    if (status != 1) return status;
    // Set before logRealCpuId, which can throw: the library is already started then, and terminate
    // must still be able to release it.
    initialized_ = true;
    logRealCpuId();
    LibVersion version{};
    GetPlexaLibVersion(&version);
    return status;
}

std::uint32_t PlexaAccess::terminate() {
    if (!initialized_) return 2;
    // Cleared before the library call, so a second terminate returns 2 even when the first release
    // reported a failure.
    initialized_ = false;
    return hardware_.PlexaTerminate();
}

void PlexaAccess::logRealCpuId() {
    logCall("REAL CPU ID : ");
    std::uint32_t regs[4] = {};
    if (hardware_.ReadCPUID(CPU_ANY, 1, 0, regs) != 1) throw std::runtime_error("Failed to get CPU ID");
    // The mask keeps extended model, family, model and stepping; the shift then drops the
    // stepping. For 0x906EA the signature is 0x906E, which the next line logs in decimal as 36974,
    // unlike the hexadecimal register lines.
    realCpuSignature_ = (regs[0] & 0xF0FFFu) >> 4;
    logCall(std::to_string(realCpuSignature_));
}

bool PlexaAccess::readMsr(std::int32_t cpu, std::uint32_t msr, std::uint64_t* value) {
    return readMsrLogged(cpu, msr, value, false);
}

bool PlexaAccess::readSharedMsr(std::int32_t cpu, std::uint32_t msr, std::uint64_t* value) {
    return readMsrLogged(cpu, msr, value, true);
}

// Logs after the read because the line carries the value, low half before high. The value is
// stored on failure too, so callers must go by the returned bool: a zero may be a real reading or
// a failed one.
bool PlexaAccess::readMsrLogged(std::int32_t cpu, std::uint32_t msr, std::uint64_t* value, bool shared) {
    // A failed read yields zero, as the zeroed record of the library does.
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    const auto processor = static_cast<std::uint32_t>(cpu);
    const HaldenStatus status = shared ? telemetry::SharedReadMSR(hardware_, processor, msr, &high, &low)
                                       : hardware_.ReadMSR(processor, msr, &high, &low);
    logCall(LogLine("READ MSR : ").field(msr).field(low).field(high).field(cpu).str());
    if (value != nullptr) *value = (static_cast<std::uint64_t>(high) << 32) | low;
    return status == 1;
}

void PlexaAccess::readMsrs(std::span<MsrRead> reads, bool shared) {
    if (reads.empty()) return;
    std::vector<telemetry::MsrListRead> list(reads.size());
    for (std::size_t i = 0; i < reads.size(); ++i) {
        list[i].cpu = static_cast<std::uint32_t>(reads[i].cpu);
        list[i].msr = reads[i].msr;
    }
    // The list call's own result is not used; each entry's status decides its `ok` below, so one
    // failed read does not spoil the others.
    if (shared) {
        telemetry::SharedReadMSRList(hardware_, list.data(), list.size());
    } else {
        hardware_.ReadMSRList(list.data(), list.size());
    }
    for (std::size_t i = 0; i < reads.size(); ++i) {
        // The halves start as zero and a failed read leaves them, as readMsr's do.
        const std::uint32_t high = list[i].high;
        const std::uint32_t low = list[i].low;
        logCall(LogLine("READ MSR : ").field(reads[i].msr).field(low).field(high).field(reads[i].cpu).str());
        reads[i].value = (static_cast<std::uint64_t>(high) << 32) | low;
        reads[i].ok = list[i].status == 1;
    }
}

bool PlexaAccess::writeMsr(std::int32_t cpu, std::uint32_t msr, std::uint64_t value) {
    const auto low = static_cast<std::uint32_t>(value);
    const auto high = static_cast<std::uint32_t>(value >> 32);
    // Logged before the write, so the line records the attempt and says nothing about success.
    logCall(LogLine("WRITE MSR : ").field(msr).field(low).field(high).field(cpu).str());
    return hardware_.WriteMSR(static_cast<std::uint32_t>(cpu), msr, high, low) == 1;
}

// Unlike readMsr, a failed read leaves `value` untouched. A null `value` is accepted and just
// tells whether the register could be read.
bool PlexaAccess::readPci(const PciLocation& l, std::uint32_t* value) {
    logCall(LogLine("READ PCI : ").field(l.bus).field(l.device).field(l.function).field(l.offset).str());
    std::uint32_t data = 0;
    if (hardware_.PCIRead(telemetry::PciBdf(l.bus, l.device, l.function), l.offset, &data, 4) != 1)
        return false;
    if (value != nullptr) *value = data;
    return true;
}

bool PlexaAccess::writePci(const PciWrite& w) {
    logCall(LogLine("WRITE PCI : ").field(w.bus).field(w.device).field(w.function).field(w.offset).str());
    return hardware_.PCIWrite(telemetry::PciBdf(w.bus, w.device, w.function), w.offset, &w.value, 4) == 1;
}

bool PlexaAccess::readMem(std::uint64_t base, std::int32_t size, void* out, std::uint32_t offset) {
    logCall(LogLine("READ MEM : ").field(base).field(size).field(offset).field(base).str());
    return readStored(hardware_, base, offset, size, out);
}

bool PlexaAccess::readPciMem(std::uint64_t base, std::uint32_t bus, std::uint32_t device,
                             std::uint32_t function, std::uint32_t offset, std::int32_t size, void* out) {
    logCall(deviceMemLine("READ MEM : ", base, bus, device, function, offset, size));
    return readStored(hardware_, configSpaceAddress(base, bus, device, function), offset, size, out);
}

// Logs its line and then goes through readPciMem, which logs the same fields again, so one call
// shows up as two equal lines.
bool PlexaAccess::readDeviceMem(std::uint64_t base, std::uint32_t bus, std::uint32_t device,
                                std::uint32_t function, std::uint32_t offset, std::int32_t size, void* out) {
    logCall(deviceMemLine("READ MEM : ", base, bus, device, function, offset, size));
    return readPciMem(base, bus, device, function, offset, size, out);
}

// Takes the complete address in `base`; the offset passed on is 0.
bool PlexaAccess::writeMem(std::uint64_t base, std::int32_t size, const void* source) {
    logCall(LogLine("WRITE MEM : ").field(base).field(size).str());
    return writeStored(hardware_, base, 0, size, source);
}

bool PlexaAccess::writePciMem(std::uint64_t base, std::uint32_t bus, std::uint32_t device,
                              std::uint32_t function, std::uint32_t offset, std::int32_t size,
                              const void* source) {
    logCall(deviceMemLine("WRITE IO MEM : ", base, bus, device, function, offset, size));
    return writeStored(hardware_, configSpaceAddress(base, bus, device, function), offset, size, source);
}

// Leaves two lines for one write: "WRITE MEM" here and "WRITE IO MEM" from writePciMem.
bool PlexaAccess::writeDeviceMem(std::uint64_t base, std::uint32_t bus, std::uint32_t device,
                                 std::uint32_t function, std::uint32_t offset, std::int32_t size,
                                 const void* source) {
    logCall(deviceMemLine("WRITE MEM : ", base, bus, device, function, offset, size));
    return writePciMem(base, bus, device, function, offset, size, source);
}

bool PlexaAccess::readPciBar32(DynamicBarDescriptor descriptor, std::uint32_t* value) {
    std::uint32_t data = 0;
    if (hardware_.ReadPCIBarDynamic(descriptor, &data, 4) != 1) return false;
    if (value != nullptr) *value = data;
    return true;
}

// Asks for all 8 bytes in a single request instead of joining two 4-byte reads; as in
// readPciBar32, the output is stored only on success.
bool PlexaAccess::readPciBar64(DynamicBarDescriptor descriptor, std::uint64_t* value) {
    std::uint64_t data = 0;
    if (hardware_.ReadPCIBarDynamic(descriptor, &data, 8) != 1) return false;
    if (value != nullptr) *value = data;
    return true;
}

}  // namespace vorn
