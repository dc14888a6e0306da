// What the hardware access library costs through the Plexadrv host: the first and a further
// PlexaInitialize (service install and start, user count), ReadMSR, PCIRead of 4, 64 and 256
// bytes (one request per touched dword) against PCIExRead of 256 bytes (one request), and
// PlexaTerminate of the last user (service stop and removal). Prints its figures; runs in a
// platform state folder of its own. A failure says what failed and ends with 1; a stop signal ends
// the run as the signal does. Either way the driver service and the folder go.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/StopSignals.h"
#include "platform/machine/ProfileErrors.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaDevice.h"
#include "sdk/plexa/PlexaOs.h"
#include "testing/DriverHost.h"

namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path stateFolder;  // removed however the run ends

void releaseAll() {
    while (PlexaTerminate() == 1) {
    }
    vorn::test::removeDriverService();
    std::error_code ignored;
    if (!stateFolder.empty()) std::filesystem::remove_all(stateFolder, ignored);
}

// What the driver service wrote before it ended (its log in the state folder), indented.
std::string serviceLog() {
    std::error_code ec;
    std::string text;
    for (auto it = std::filesystem::recursive_directory_iterator(stateFolder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() != "plexadrv.log") continue;
        std::ifstream in(it->path());
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (std::size_t from = 0, end; from < log.size(); from = end + 1) {
            end = log.find('\n', from);
            if (end == std::string::npos) end = log.size();
            text += "\n  " + log.substr(from, end - from);
        }
    }
    return text;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "plexa_bench: %s\n", what.c_str());
    releaseAll();
    std::exit(1);
}

// A stop signal ends the run between two measurements.
void stopIfSignalled() {
    if (!vorn::bench::pauseFor(std::chrono::nanoseconds::zero())) return;
    releaseAll();
    vorn::bench::endByStopSignal();
}

double microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Counts the requests of whatever runs while it is in place, passing each on.
class CountingDevice final : public plexa::DeviceIo {
  public:
    bool control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                 uint32_t* bytesReturned) override {
        ++requests;
        return plexa::openedDevice().control(code, in, inLength, out, outLength, bytesReturned);
    }
    unsigned long requests = 0;
};

struct Figure {
    double p50;
    double p99;
    unsigned long requestsPerCall;
};

template <class Call>
Figure measure(const char* what, int rounds, Call call) {
    CountingDevice counter;
    plexa::DeviceIo* previous = plexa::exchangeDevice(&counter);
    std::vector<double> samples;
    samples.reserve(rounds);
    stopIfSignalled();
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        if (call() != 1) fail(std::string("a measured call failed: ") + what);
        samples.push_back(microseconds(Clock::now() - start));
    }
    plexa::exchangeDevice(previous);
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100], counter.requests / rounds};
}

void print(const char* what, const Figure& f) {
    std::printf("%-28s p50 %8.1f us  p99 %8.1f us  requests per call %lu\n", what, f.p50, f.p99,
                f.requestsPerCall);
}

struct Buffer {
    explicit Buffer(uint32_t size) : bytes(sizeof(SizedBuffer) + size) { get()->size = size; }
    SizedBuffer* get() { return reinterpret_cast<SizedBuffer*>(bytes.data()); }
    std::vector<uint8_t> bytes;
};

// A second process that holds the library open while the first one measures, so that every
// PlexaInitialize / PlexaTerminate pair of the loop is a further user's.
pid_t startHolder(int* release) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return -1;
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[1]);
        if (PlexaInitialize() != 1) ::_exit(1);
        char c;
        while (::read(pipeFds[0], &c, 1) > 0) {
        }
        PlexaTerminate();
        ::_exit(0);
    }
    ::close(pipeFds[0]);
    *release = pipeFds[1];
    return child;
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "plexa_bench: the driver service needs root\n");
        return 1;
    }
    // A machine profile the driver cannot run is told as such, not as a driver that did not start.
    vorn::platform::requireMachineProfile();
    vorn::bench::holdStopSignals();
    char folder[] = "/tmp/plexa-bench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        std::fprintf(stderr, "plexa_bench: cannot make a folder in /tmp\n");
        return 1;
    }
    stateFolder = folder;
    ::setenv("QUORL_STATE_DIR", folder, 1);

    auto start = Clock::now();
    if (PlexaInitialize() != 1) {
        fail("PlexaInitialize failed: the driver service did not start (is Plexadrv beside this program?)" +
             serviceLog());
    }
    std::printf("%-28s %8.1f us\n", "first PlexaInitialize", microseconds(Clock::now() - start));

    MSRRecord msr{};
    msr.msr = 0xCE;
    print("ReadMSR 0xCE", measure("ReadMSR 0xCE", 2000, [&] { return ReadMSR(&msr); }));
    for (uint32_t size : {4u, 64u, 256u}) {
        Buffer buffer(size);
        std::string what = "PCIRead " + std::to_string(size) + " bytes";
        print(what.c_str(), measure(what.c_str(), 500, [&] { return PCIRead(0, 0, buffer.get()); }));
    }
    Buffer extended(256);
    print("PCIExRead 256 bytes",
          measure("PCIExRead 256 bytes", 500, [&] { return PCIExRead(0, 0x100, extended.get()); }));
    PlexaTerminate();

    // Further users: the service is running and another process counts.
    int release = -1;
    pid_t holder = startHolder(&release);
    if (holder < 0) fail("cannot start the second user");
    vorn::bench::pauseFor(std::chrono::milliseconds(200));
    std::vector<double> pairs;
    for (int i = 0; i < 20 && vorn::bench::stopSignal() == 0; ++i) {
        auto t = Clock::now();
        const bool paired = PlexaInitialize() == 1;
        PlexaTerminate();
        if (!paired) {
            ::close(release);
            ::waitpid(holder, nullptr, 0);
            fail("PlexaInitialize of a further user failed");
        }
        pairs.push_back(microseconds(Clock::now() - t));
    }
    ::close(release);
    int held = 0;
    ::waitpid(holder, &held, 0);
    stopIfSignalled();
    if (!WIFEXITED(held) || WEXITSTATUS(held) != 0) fail("the second user could not use the library");
    std::sort(pairs.begin(), pairs.end());
    std::printf("%-28s p50 %8.1f us\n", "further user init+term", pairs[pairs.size() / 2]);

    // The last user removes the service again.
    if (PlexaInitialize() != 1) fail("PlexaInitialize of the last user failed");
    start = Clock::now();
    PlexaTerminate();
    std::printf("%-28s %8.1f us\n", "last PlexaTerminate", microseconds(Clock::now() - start));
    releaseAll();
    stopIfSignalled();  // one that came at the end still ends the run as a signal
    return 0;
}
