// freq_user: one user of the telemetry libraries for the tests of users that are killed. It
// starts the frequency library's non-turbo calculation through the driver host (a use of the
// hardware access library and a counter pair on every logical CPU), opens a transaction on the
// pcode mailbox and keeps it, prints "held <InitFreqLib status> <1 when the mailbox was had>" and
// waits on its standard input until it is killed or the input ends.
#include <iostream>
#include <string>

#include "platform/machine/ProfileErrors.h"
#include "telemetry/common/HostBridgeLocks.h"
#include "telemetry/freq/FreqLib.h"

int main() {
    // A machine profile it cannot run on is told first, with its one line and status 1, not
    // through what it would break later.
    vorn::platform::requireMachineProfile();
    FreqAlgoConfig config{1, FREQ_MODE_NON_TURBO, nullptr};
    FreqAlgoNode node{&config, nullptr};
    const std::uint32_t status = InitFreqLib(&node);
    const bool mailbox = telemetry::PcodeMailboxLock().lock();
    std::cout << "held " << status << " " << (mailbox ? 1 : 0) << std::endl;
    std::string line;
    std::getline(std::cin, line);
    return 0;
}
