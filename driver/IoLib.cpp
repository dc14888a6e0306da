/*
 * Runs port accesses and the software SMI on a processor the caller picks, and logs them.
 * IOLibInitialize comes first: it opens the log package and stores the processor count that
 * CpuBinding is later given along with the requested CPU index. A request is then checked, the
 * thread is bound, and the platform call runs while the binding object is in scope. A
 * HardwareFault raised by the platform is not caught here; it unwinds through the binding to the
 * caller.
 */
#include "driver/IoLib.h"

#include "driver/CpuLib.h"

namespace plexa::drv {

namespace {
constexpr const char* kIoLibFile = "IOLib";
bool validPortWidth(std::uint32_t size) {
    return size == 1 || size == 2 || size == 4;
}
}  // namespace

NtStatus IoLib::IOLibInitialize(std::uint32_t activeCount) {
    // The result of opening the log package is logged but not returned, so a failure there does
    // not stop initialization.
    const NtStatus reg = log_.openLibraryPackage("IOLib", &log_handle_);
    PLEXA_LOG(log_, log_handle_, kIoLibFile, kLogStart, "IOLibInitialize: MaxCores = %u", activeCount);
    version_ = kPlexaLibVersion;
    activeCount_ = activeCount;
    PLEXA_LOG(log_, log_handle_, kIoLibFile, kLogDone, "IOLibInitialize Debugret = %u", reg);
    return kStatusSuccess;
}

void IoLib::release() {
    log_.closeLibraryPackage(&log_handle_);
}

NtStatus IoLib::ReadIOPort(std::uint32_t cpu, std::uint32_t port, std::uint32_t size, std::uint32_t* value) {
    PLEXA_LOG(log_, log_handle_, kIoLibFile, kLogStart, "ReadIOPort: theCPU = %uthePort = %utheSize = %u",
              cpu, port, size);
    NtStatus status = kStatusSuccess;
    // The range test comes before the null test, so port 0x10000 with a null value pointer gives
    // kStatusInvalidParameter. It also has to precede the cast to 16 bits, which would turn
    // 0x10000 into port 0.
    if (port > 0xFFFF)
        status = kStatusInvalidParameter;
    else if (!value)
        status = kStatusNoMoreEntries;
    if (status == kStatusSuccess) {
        CpuBinding bind(platform_, cpu, activeCount_);
        status = bind.status();
        if (status == kStatusSuccess) {
            *value = 0;
            // A width of 3 touches no port: the caller gets kStatusInvalidParameter and the 0
            // stored above.
            if (validPortWidth(size))
                *value = platform_.portIn(static_cast<std::uint16_t>(port), size);
            else
                status = kStatusInvalidParameter;
        }
    }
    PLEXA_LOG(log_, log_handle_, kIoLibFile, status ? kLogFailed : kLogDone,
              "ReadIOPort: Status = %utheCPU = %uthePort = %utheSize = %uValue =  %u", status, cpu, port,
              size, value ? *value : 0u);
    return status;
}

NtStatus IoLib::WriteIOPort(std::uint32_t cpu, std::uint32_t port, std::uint32_t size, std::uint32_t value) {
    PLEXA_LOG(log_, log_handle_, kIoLibFile, kLogStart,
              "WriteIOPort: theCPU = %uthePort = %utheSize = %utheValue =%u", cpu, port, size, value);
    NtStatus status = port > 0xFFFF ? kStatusInvalidParameter : kStatusSuccess;
    if (status == kStatusSuccess) {
        CpuBinding bind(platform_, cpu, activeCount_);
        status = bind.status();
        if (status == kStatusSuccess) {
            if (validPortWidth(size))
                platform_.portOut(static_cast<std::uint16_t>(port), size, value);
            else
                status = kStatusInvalidParameter;
        }
    }
    PLEXA_LOG(log_, log_handle_, kIoLibFile, status ? kLogFailed : kLogDone,
              "WriteIOPort: Status = %utheCPU = %uthePort = %utheSize = %uValue =  %u", status, cpu, port,
              size, value);
    return status;
}

NtStatus IoLib::GenerateSMI(mySMIStruct* smi) {
    PLEXA_LOG(log_, log_handle_, kIoLibFile, kLogStart, "GenerateSMI: mySMIStruct = %p ",
              static_cast<void*>(smi));
    if (!smi) return kStatusNoMoreEntries;
    if (smi->port > 0xFFFF) return kStatusInvalidParameter;
    CpuBinding bind(platform_, smi->cpu, activeCount_);
    NtStatus status = bind.status();
    if (status == kStatusSuccess) {
        const auto r = platform_.generateSmi(static_cast<std::uint16_t>(smi->port), smi->rax, smi->rbx);
        // Results go back into the request structure itself; if binding fails, rcx and rsi keep
        // what the caller put there.
        smi->rcx = r.rcx;
        smi->rsi = r.rsi;
    }
    PLEXA_LOG(log_, log_handle_, kIoLibFile, kLogDone, "GenerateSMI: Status  =  %u", status);
    return status;
}

}  // namespace plexa::drv
