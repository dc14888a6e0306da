#include "workers/kview/WorkerTesting.h"

#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/win/Win.h"

namespace vorn::kinspect {

std::string hostCpusOf(unsigned short group, unsigned bit) {
    std::string cpus;
    bool pinned = false;
    std::thread([&] {
        const win::GROUP_AFFINITY a{win::KAFFINITY{1} << bit, group, {0, 0, 0}};
        if (!win::SetThreadGroupAffinity(win::GetCurrentThread(), &a, nullptr)) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
        pinned = true;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus += (cpus.empty() ? "" : ",") + std::to_string(c);
    }).join();
    if (!pinned) throw std::runtime_error("kinspect: cannot pin to group " + std::to_string(group));
    return cpus;
}

Launch workerLaunch(const std::string& executable, const std::vector<std::string>& args,
                    const std::string& profile) {
    Launch l;
    const char* asan = std::getenv("ASAN_OPTIONS");
    l.env.emplace_back("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
    l.env.emplace_back("QUORL_MACHINE_PROFILE", profile);
    l.argv = {executable};
    l.argv.insert(l.argv.end(), args.begin(), args.end());
    return l;
}

std::uint64_t lane(const std::array<std::uint8_t, 64>& v, int i) {
    std::uint64_t x;
    std::memcpy(&x, v.data() + 8 * i, 8);
    return x;
}

}  // namespace vorn::kinspect
