/*
 * Sets up the environment that worker processes inherit, and finds the host CPUs behind a
 * simulated processor by pinning a thread to it.
 */
#include "testing/WorkerMachine.h"

#include <sched.h>

#include <cstdlib>
#include <thread>

#include "platform/machine/MachineProfile.h"
#include "platform/win/Win.h"

namespace vorn::test {

WorkerMachine::WorkerMachine(const std::string& profile) : folder_("vorn-workers") {
    ::setenv("QUORL_STATE_DIR", (folder_.path() / "state").c_str(), 1);
    const auto copy = folder_.write("profile.json", platform::MachineProfile::load(profile).raw().dump(2));
    ::setenv("QUORL_MACHINE_PROFILE", copy.c_str(), 1);
    // Loaded from the copy, so this process and its workers read the same file.
    platform::MachineProfile::useForThisProcess(platform::MachineProfile::load(copy.string()));
}

WorkerMachine::~WorkerMachine() {
    ::unsetenv("QUORL_MACHINE_PROFILE");
    ::unsetenv("QUORL_STATE_DIR");
}

std::string hostCpusOf(unsigned short group, unsigned bit) {
    std::string cpus;
    // The pinning is done on a thread of its own and ends with it; the caller's affinity stays
    // unchanged. If a step fails, the result is an empty string.
    std::thread([&] {
        const win::GROUP_AFFINITY a{win::KAFFINITY{1} << bit, group, {0, 0, 0}};
        if (!win::SetThreadGroupAffinity(win::GetCurrentThread(), &a, nullptr)) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus += (cpus.empty() ? "" : ",") + std::to_string(c);
    }).join();
    return cpus;
}

}  // namespace vorn::test
