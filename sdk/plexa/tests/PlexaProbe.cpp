// plexa_probe: starts the hardware access library (which installs and starts the driver service
// when it is the first user), prints the processor's vendor, the maximum non-turbo ratio from
// MSR 0xCE and the host bridge's identifiers, and ends the library again (the last user stops and
// removes the service). Exit code 0 when every step succeeded.
#include <cstdio>
#include <cstring>

#include "platform/machine/ProfileErrors.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaOs.h"

namespace {

bool readProcessor() {
    CPUIDRecord leaf0{};
    uint32_t status = ReadCPUID(CPU_ANY, &leaf0);
    if (status != 1) {
        std::printf("ReadCPUID leaf 0 failed: %u\n", status);
        return false;
    }
    char vendor[13] = {};
    std::memcpy(vendor, &leaf0.ebx, 4);
    std::memcpy(vendor + 4, &leaf0.edx, 4);
    std::memcpy(vendor + 8, &leaf0.ecx, 4);
    std::printf("vendor: %s\n", vendor);

    MSRRecord platformInfo{};
    platformInfo.cpu = 0;
    platformInfo.msr = 0xCE;
    status = ReadMSR(&platformInfo);
    if (status != 1) {
        std::printf("ReadMSR 0xCE failed: %u\n", status);
        return false;
    }
    std::printf("MSR 0xCE: 0x%08X%08X non-turbo ratio %u\n", platformInfo.hiContent, platformInfo.loContent,
                (platformInfo.loContent >> 8) & 0xFF);
    return true;
}

bool readHostBridge() {
    struct {
        SizedBuffer header;
        uint8_t data[4];
    } ids{{4}, {}};
    uint32_t status = PCIRead(0, 0, &ids.header);
    if (status != 1) {
        std::printf("PCIRead 0:0.0 failed: %u\n", status);
        return false;
    }
    unsigned vendor = ids.data[0] | (ids.data[1] << 8);
    unsigned device = ids.data[2] | (ids.data[3] << 8);
    // The device identifier alone, read at offset 2 as platform detection does.
    struct {
        SizedBuffer header;
        uint8_t data[4];
    } atTwo{{4}, {}};
    status = PCIRead(0, 2, &atTwo.header);
    if (status != 1) {
        std::printf("PCIRead 0:0.0 offset 2 failed: %u\n", status);
        return false;
    }
    unsigned deviceAtTwo = atTwo.data[0] | (atTwo.data[1] << 8);
    std::printf("host bridge 0:0.0: vendor 0x%04X device 0x%04X (at offset 2: 0x%04X)\n", vendor, device,
                deviceAtTwo);
    return deviceAtTwo == device;
}

}  // namespace

int main() {
    // A machine profile it cannot run on is told first, with its one line and status 1, not
    // through what it would break later.
    vorn::platform::requireMachineProfile();
    uint32_t status = PlexaInitialize();
    if (status != 1) {
        std::printf("PlexaInitialize failed: %u\n", status);
        return 1;
    }
    std::printf("PlexaInitialize: users on this machine %d\n",
                static_cast<int>(plexa::sharedReferenceCount()));
    bool ok = readProcessor();
    ok = readHostBridge() && ok;
    status = PlexaTerminate();
    std::printf("PlexaTerminate: %u\n", status);
    return ok && status == 1 ? 0 : 1;
}
