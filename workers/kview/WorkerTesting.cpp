/*
 * Builds the launch of a worker under test from its executable, words and simulated machine, and
 * cuts single 64-bit lanes out of a vector register's 64 bytes.
 */
#include "workers/kview/WorkerTesting.h"

#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/win/Win.h"

namespace vorn::kinspect {

Launch workerLaunch(const std::string& executable, const std::vector<std::string>& args,
                    const std::string& profile) {
    Launch l;
    const char* asan = std::getenv("ASAN_OPTIONS");
    // A repeated sanitizer option takes its last value, so this one goes behind the inherited
    // options.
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
