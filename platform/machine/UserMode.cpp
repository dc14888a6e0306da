/*
 * Answers CPUID and time-stamp queries from a process-wide machine that is built on first use and
 * cached. Both entry points fetch it through userMachine(), which rebuilds it when the current
 * profile or the state folder setting has changed, and they hold the returned shared_ptr for the
 * length of the call.
 */
#include "platform/machine/UserMode.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/machine/CpuidModel.h"
#include "platform/machine/PlatformState.h"

namespace vorn::platform {

namespace {

struct UserMachine {
    const MachineProfile& profile;
    std::string stateSetting;  // QUORL_STATE_DIR when the machine was made
    CpuidModel cpuid;
    std::shared_ptr<MachineClock> clock;
    // Base ratio times bus clock, in hertz: a ratio of 36 at 100 MHz gives 3.6e9.
    double tscHz;
    UserMachine(const MachineProfile& p, std::string setting)
        : profile(p),
          stateSetting(std::move(setting)),
          cpuid(p),
          clock(MachineClock::shared(stateDirectory())),
          tscHz(p.pstates().baseRatio * p.pstates().busMhz * 1e6) {}
};

std::mutex userMachineMutex;  // guards currentUserMachine
std::shared_ptr<const UserMachine> currentUserMachine;

std::string stateSetting() {
    const char* value = std::getenv("QUORL_STATE_DIR");
    return value != nullptr ? value : "";
}

// The machine of the process's current profile and state folder; a test that switches either
// gets a machine that follows. The check costs no system call.
std::shared_ptr<const UserMachine> userMachine() {
    const MachineProfile& profile = MachineProfile::current();
    std::string setting = stateSetting();
    std::lock_guard lock(userMachineMutex);
    // Profiles are compared by address, so another object with equal contents still causes a
    // rebuild. If building throws, the previous machine stays cached.
    if (!currentUserMachine || &currentUserMachine->profile != &profile ||
        currentUserMachine->stateSetting != setting) {
        currentUserMachine = std::make_shared<const UserMachine>(profile, std::move(setting));
    }
    // The copy taken under the lock keeps a caller's machine alive when another thread replaces
    // the cached one.
    return currentUserMachine;
}

}  // namespace

CpuidRegisters userCpuid(unsigned cpu, std::uint32_t leaf, std::uint32_t subleaf) {
    const auto machine = userMachine();
    const UserMachine& m = *machine;
    if (cpu >= m.profile.logicalCpuCount()) {
        throw std::out_of_range("logical CPU " + std::to_string(cpu) + " does not exist");
    }
    std::uint32_t r[4];
    m.cpuid.query(cpu, leaf, subleaf, r);
    return {r[0], r[1], r[2], r[3]};
}

std::uint64_t userRdtsc() {
    const auto machine = userMachine();
    const UserMachine& m = *machine;
    return ticksAt(m.clock->nowNs(), static_cast<std::uint64_t>(m.tscHz));
}

}  // namespace vorn::platform
