/*
 * Locates the power-management register block through PCI configuration space and then reads or
 * changes single bits of its LTR-ignore register. InitPmcLib has to succeed first: it starts the
 * hardware access and stores the base that LtrIgnore later adds the register offset to, and until
 * then that base is 0. LtrIgnore checks its arguments and hands over to one helper that does a
 * read-modify-write or another that only reads. The trace handle and the base are the only state,
 * shared by the whole process. A change takes two separate register accesses, so callers must not
 * overlap.
 */
#include "telemetry/pmc/Pmc.h"

#include <atomic>

#include "sdk/trace/Trace.h"
#include "telemetry/common/TelemetryHardware.h"

namespace {

constexpr std::uint32_t kPmcBdf = 0x5F00;  // bus 0, device 31, function 2
constexpr std::uint32_t kPwrmBaseRegister = 0x48;

// The library's state. The trace handle and base are written by InitPmcLib and read by LtrIgnore
// from the one thread of the control that uses the library; atomics keep a stray caller defined.
struct LibraryState {
    std::atomic<DebugHandle*> handle{nullptr};
    std::atomic<std::uint64_t> pwrmBase{0};
};

// The state is created on first use, and the language makes that initialisation thread-safe, so it
// does not depend on the order in which static objects are built.
LibraryState& state() {
    static LibraryState s;
    return s;
}

DebugHandle* trace() {
    return state().handle.load(std::memory_order_acquire);
}

// Always yields a base. A failed read, a 0 or all ones (no device answering) gives the default,
// and another value is taken as read with no bits masked off. The failure is only traced, so
// InitPmcLib still succeeds.
std::uint64_t GetPWRMBaseBarAddress() {
    std::uint32_t value = 0;
    const std::uint32_t status =
        telemetry::Hardware().PCIRead(kPmcBdf, kPwrmBaseRegister, &value, sizeof value);
    std::uint64_t base = kPmcDefaultPwrmBase;
    if (status == HALDEN_SUCCESS) {
        if (value != 0 && value != 0xFFFFFFFFu) {
            base = value;
        }
    } else {
        DEBUG_ERROR(trace(), "\n PCIRead failed 1");
    }
    DEBUG_INFO(trace(), "BarAddress 0x%x", static_cast<unsigned>(base));
    return base;
}

std::uint32_t LtrIgnoreBit(std::int32_t clear, std::int32_t deviceBit) {
    const std::uint64_t base = state().pwrmBase.load(std::memory_order_acquire);
    std::uint32_t value = 0;
    const std::uint32_t read =
        telemetry::Hardware().ReadMMIOStored(base, kPmcLtrIgnoreOffset, &value, sizeof value);
    if (read != HALDEN_SUCCESS) {
        // Writing back a guess would wipe every other device's LTR-ignore bit.
        DEBUG_ERROR(trace(), "\n LTR ignore read failed : 0x%x", read);
        DEBUG_TRACE(trace(), TRACE_EXIT, "\n return err : 0x%x", read);
        return read;
    }
    // The conversion to unsigned and the mask keep the shift within 0 to 31 for any argument: 37
    // selects bit 5, and -1 selects bit 31.
    const std::uint32_t bit = 1u << (static_cast<std::uint32_t>(deviceBit) & 31u);
    // The other bits go back as they were read. With bit 5, 0x80000001 becomes 0x80000021 when set
    // and returns to 0x80000001 when cleared.
    value = clear == 0 ? (value | bit) : (value & ~bit);
    const std::uint32_t status =
        telemetry::Hardware().WriteMMIOStored(base, kPmcLtrIgnoreOffset, &value, sizeof value);
    DEBUG_TRACE(trace(), TRACE_EXIT, "\n return err : 0x%x", status);
    return status;
}

// Operation 1: the block's bit inverted (1 = its LTR is not ignored) into `out`.
std::uint32_t ReadLtrIgnoreBit(std::int32_t deviceBit, std::int32_t* out) {
    if (out == nullptr) return HALDEN_INVALID_ARGUMENT;
    const std::uint64_t base = state().pwrmBase.load(std::memory_order_acquire);
    std::uint32_t value = 0;
    const std::uint32_t read =
        telemetry::Hardware().ReadMMIOStored(base, kPmcLtrIgnoreOffset, &value, sizeof value);
    // The output is written only after a successful read, so on failure the caller's value stays
    // as it was.
    if (read == HALDEN_SUCCESS)
        *out = ((value >> (static_cast<std::uint32_t>(deviceBit) & 31u)) & 1u) ? 0 : 1;
    DEBUG_TRACE(trace(), TRACE_EXIT, "\n return err : 0x%x", read);
    return read;
}

}  // namespace

std::uint64_t PmcPwrmBase() {
    return state().pwrmBase.load(std::memory_order_acquire);
}

std::uint32_t InitPmcLib(std::uint64_t options) {
    DebugHandle* handle = nullptr;
    // A failed registration does not stop the start; the handle keeps its earlier value, which is
    // null on a first call.
    if (DebugRegisterPackage("PmcLib", &handle) == HALDEN_SUCCESS) {
        state().handle.store(handle, std::memory_order_release);
    }
    DEBUG_TRACE(trace(), TRACE_ENTRY, "InitPmcLib options=0x%llx", static_cast<unsigned long long>(options));
    const std::uint32_t status = telemetry::Hardware().PlexaInitialize();
    // Returning here leaves the base of an earlier successful start in place.
    if (status != HALDEN_SUCCESS) {
        DEBUG_ERROR(trace(), "\n PlexaUtils Initialize failed ");
        DEBUG_TRACE(trace(), TRACE_EXIT, "\n return err : 0x%x", status);
        return status;
    }
    state().pwrmBase.store(GetPWRMBaseBarAddress(), std::memory_order_release);
    DEBUG_TRACE(trace(), TRACE_EXIT, "\n return err : 0x%x", static_cast<unsigned>(HALDEN_SUCCESS));
    return HALDEN_SUCCESS;
}

std::uint32_t LtrIgnore(std::int32_t type, std::int32_t operation, std::int32_t clear, std::int32_t deviceBit,
                        std::int32_t* out) {
    DEBUG_TRACE(trace(), TRACE_ENTRY, "LtrIgnore type=%d operation=%d clear=%d bit=%d out=%p", type,
                operation, clear, deviceBit, static_cast<void*>(out));
    // Checked before the hardware is touched. The type is only validated: 0 and 1 behave alike
    // from here on.
    if ((type != 0 && type != 1) || (operation != 0 && operation != 1)) {
        DEBUG_TRACE(trace(), TRACE_EXIT, "\n return err : 0x%x",
                    static_cast<unsigned>(HALDEN_INVALID_ARGUMENT));
        return HALDEN_INVALID_ARGUMENT;
    }
    return operation == 0 ? LtrIgnoreBit(clear, deviceBit) : ReadLtrIgnoreBit(deviceBit, out);
}
