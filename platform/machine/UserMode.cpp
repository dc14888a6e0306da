#include "platform/machine/UserMode.h"

#include <mutex>

#include "platform/machine/CpuidModel.h"
#include "platform/machine/PlatformState.h"

namespace vorn::platform {

namespace {

struct UserMachine {
    const MachineProfile& profile;
    CpuidModel cpuid;
    std::shared_ptr<MachineClock> clock;
    double tscHz;
    explicit UserMachine(const MachineProfile& p)
        : profile(p),
          cpuid(p),
          clock(MachineClock::shared(stateDirectory())),
          tscHz(p.pstates().baseRatio * p.pstates().busMhz * 1e6) {}
};

UserMachine& userMachine() {
    static UserMachine machine(MachineProfile::current());
    return machine;
}

}  // namespace

CpuidRegisters userCpuid(unsigned cpu, std::uint32_t leaf, std::uint32_t subleaf) {
    auto& m = userMachine();
    if (cpu >= m.profile.logicalCpuCount()) {
        throw std::out_of_range("logical CPU " + std::to_string(cpu) + " does not exist");
    }
    std::uint32_t r[4];
    m.cpuid.query(cpu, leaf, subleaf, r);
    return {r[0], r[1], r[2], r[3]};
}

std::uint64_t userRdtsc() {
    auto& m = userMachine();
    return ticksAt(m.clock->nowNs(), static_cast<std::uint64_t>(m.tscHz));
}

}  // namespace vorn::platform
