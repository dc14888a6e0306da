// The library's lifecycle through the real driver host: the service is installed by the first
// user on the machine and removed by the last one, counted across processes, also when a user is
// killed. Each test runs in its own platform state folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/Win.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaOs.h"
#include "sdk/plexa/tests/RecordingDevice.h"
#include "sdk/trace/Trace.h"
#include "testing/DriverHost.h"
#include "testing/LineProgram.h"

namespace {

namespace fs = std::filesystem;
namespace win = vorn::win;
using plexa::test::DeviceScope;
using plexa::test::RecordingDevice;
using vorn::test::setDriverPath;

const fs::path kBin = VORN_BIN_DIR;
const std::string kHost = (kBin / "Plexadrv").string();

// A user of the library in a process of its own (plexa_user), driven through its standard input.
class UserProcess : public vorn::test::LineProgram {
  public:
    // Each command is one line and gets one line back that starts with the command and its status,
    // as in "initialize 1 2", where the last number is the machine-wide count.
    UserProcess() : LineProgram((kBin / "plexa_user").string(), {"hold"}) {}
};

// What the service manager knows of the service "Plexadrv".
struct ServiceState {
    // The defaults stand for a service that is not registered, so a test can compare the state
    // without checking first that the service exists.
    bool exists = false;
    win::DWORD state = 0;
    win::DWORD startType = 0;
    std::string binaryPath;
};

ServiceState queryService() {
    ServiceState result;
    win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return result;
    win::SC_HANDLE service = win::OpenServiceA(manager, plexa::kDriverServiceName, win::SERVICE_ALL_ACCESS);
    if (service != nullptr) {
        result.exists = true;
        win::SERVICE_STATUS_PROCESS status{};
        win::DWORD needed = 0;
        if (win::QueryServiceStatusEx(service, win::SC_STATUS_PROCESS_INFO,
                                      reinterpret_cast<win::BYTE*>(&status), sizeof status, &needed))
            result.state = status.dwCurrentState;
        // The configuration's strings lie in this same buffer behind the structure, so it is far
        // larger than the structure, and the path is copied into the result before the buffer goes
        // out of scope.
        std::vector<uint8_t> config(8192);
        auto* c = reinterpret_cast<win::QUERY_SERVICE_CONFIGA*>(config.data());
        if (win::QueryServiceConfigA(service, c, static_cast<win::DWORD>(config.size()), &needed)) {
            result.startType = c->dwStartType;
            result.binaryPath = c->lpBinaryPathName != nullptr ? c->lpBinaryPathName : "";
        }
        // A deleted service stays registered while a handle to it is open, so a handle left here
        // would make later checks still find it.
        win::CloseServiceHandle(service);
    }
    win::CloseServiceHandle(manager);
    return result;
}

// Registers the service as a test needs it to be found.
void createService(const std::string& binaryPath, win::DWORD startType, bool start) {
    win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    win::SC_HANDLE service = win::CreateServiceA(
        manager, plexa::kDriverServiceName, plexa::kDriverServiceName, win::SERVICE_ALL_ACCESS,
        win::SERVICE_KERNEL_DRIVER, startType, win::SERVICE_ERROR_NORMAL, binaryPath.c_str(), nullptr,
        nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << win::GetLastError();
    if (start) {
        EXPECT_NE(win::StartServiceA(service, 0, nullptr), win::FALSE) << win::GetLastError();
    }
    win::CloseServiceHandle(service);
    win::CloseServiceHandle(manager);
}

// The machine-wide count as a process that does not use the library reads it: 0 when no user
// holds the shared block.
int32_t machineCount() {
    // Opening never creates the block. A named mapping vanishes with its last handle, so a failed
    // open is read as no user, and this reader must close its own handle to keep that true.
    win::HANDLE mapping = win::OpenFileMappingA(win::FILE_MAP_READ, win::FALSE, plexa::kSharedMemoryName);
    if (mapping == nullptr) return 0;
    // The value -1 remains when the block exists but cannot be mapped, which keeps that case apart
    // from a real count of 0.
    int32_t count = -1;
    if (void* view = win::MapViewOfFile(mapping, win::FILE_MAP_READ, 0, 0, sizeof(int32_t))) {
        std::memcpy(&count, view, sizeof count);
        win::UnmapViewOfFile(view);
    }
    win::CloseHandle(mapping);
    return count;
}

// The trace lines of the package "Plexa" that reached the callback.
std::vector<std::string> traced;
void collectTrace(std::uint32_t, char* message, std::uint32_t) {
    traced.emplace_back(message);
}

class PlexaLifecycle : public ::testing::Test {
  protected:
    // Call this before PlexaInitialize, because the driver host started there has to come up on
    // the chosen profile.
    void useProfile(const char* profile) { ::setenv("QUORL_MACHINE_PROFILE", profile, 1); }

    vorn::test::DriverHost host_;
    // This is initialised from host_, so it must stay declared after it.
    const fs::path stateFolder_ = host_.state();
};

// Walks one whole life of the driver: install, requests of several kinds that are answered by the
// real host, then removal.
TEST_F(PlexaLifecycle, TheFirstUserInstallsTheServiceAndTheLastRemovesIt) {
    ASSERT_FALSE(queryService().exists);
    ASSERT_EQ(PlexaInitialize(), 1u);
    ServiceState service = queryService();
    EXPECT_TRUE(service.exists);
    EXPECT_EQ(service.state, win::SERVICE_RUNNING);
    EXPECT_EQ(service.startType, win::SERVICE_DEMAND_START);
    EXPECT_EQ(plexa::sharedReferenceCount(), 1);

    CPUIDRecord leaf0{};
    ASSERT_EQ(ReadCPUID(CPU_ANY, &leaf0), 1u);
    char vendor[13] = {};
    // The vendor name is spread over EBX, EDX and ECX in that order, four characters each. The
    // thirteenth byte stays zero and ends the string.
    std::memcpy(vendor, &leaf0.ebx, 4);
    std::memcpy(vendor + 4, &leaf0.edx, 4);
    std::memcpy(vendor + 8, &leaf0.ecx, 4);
    EXPECT_STREQ(vendor, "GenuineQuorl");

    MSRRecord platformInfo{};
    platformInfo.msr = 0xCE;
    ASSERT_EQ(ReadMSR(&platformInfo), 1u);
    // The shift and mask take bits 8 to 15. Only a value other than zero is asked for, so the
    // check does not depend on the exact ratio of the profile.
    EXPECT_NE((platformInfo.loContent >> 8) & 0xFF, 0u) << "a maximum non-turbo ratio";

    // The data array directly follows the header, where the library expects the bytes of a sized
    // buffer. The initialiser sets size to 4, which has to match the array, and zeroes the data.
    struct {
        SizedBuffer header;
        uint8_t data[4];
    } ids{{4}, {}}, deviceAtTwo{{4}, {}};
    ASSERT_EQ(PCIRead(0, 0, &ids.header), 1u);
    // Configuration space is little-endian: bytes 0 and 1 are the vendor, bytes 2 and 3 the
    // device.
    EXPECT_EQ(ids.data[0] | (ids.data[1] << 8), 0x7A11);
    EXPECT_EQ(ids.data[2] | (ids.data[3] << 8), 0xA700);
    // Reading from offset 2 moves the device number into the first two bytes: 0x00 and 0xA7 give
    // 0xA700. The read also crosses the four-byte boundary at offset 4.
    ASSERT_EQ(PCIRead(0, 2, &deviceAtTwo.header), 1u);
    EXPECT_EQ(deviceAtTwo.data[0] | (deviceAtTwo.data[1] << 8), 0xA700);

    // The FACS lies in physical memory where the FACP points; the driver reads it.
    struct {
        SizedBuffer header;
        char data[64];
    } facs{{64}, {}};
    uint32_t facsSize = 0;
    ASSERT_EQ(GetACPITableEx("FACS", &facs.header, &facsSize), 1u);
    EXPECT_EQ(facsSize, 64u);
    EXPECT_EQ(std::string(facs.data, 4), "FACS");

    ASSERT_EQ(PlexaTerminate(), 1u);
    EXPECT_FALSE(queryService().exists);
    EXPECT_EQ(ReadCPUID(CPU_ANY, &leaf0), 0u) << "no request reaches a closed device";
}

// Two counts are at work. The uses within the process go 1, 2, 1, 0, while the machine-wide count
// stays at 1 until the last use ends. A terminate with no use open returns 5.
TEST_F(PlexaLifecycle, CountsPerProcessAndReleasesTheDriverAtTheLastTerminate) {
    ASSERT_EQ(PlexaTerminate(), 5u) << "nothing to balance";
    ASSERT_EQ(PlexaInitialize(), 1u);
    ASSERT_EQ(PlexaInitialize(), 1u);
    EXPECT_EQ(plexa::sharedReferenceCount(), 1) << "a process counts once on the machine";
    LibVersion version{};
    ASSERT_EQ(GetPlexaLibVersion(&version), 1u);
    EXPECT_STREQ(version.build, "00");
    EXPECT_STREQ(version.revision, "1017");
    ASSERT_EQ(PlexaTerminate(), 1u);
    EXPECT_TRUE(queryService().exists) << "one use is left";
    ASSERT_EQ(PlexaTerminate(), 1u);
    EXPECT_FALSE(queryService().exists);
    EXPECT_EQ(PlexaTerminate(), 5u);
}

TEST_F(PlexaLifecycle, TwoProcessesShareTheServiceAndTheLastRemovesIt) {
    UserProcess first;
    UserProcess second;
    // Both start at once; the named mutex puts them in some order.
    ASSERT_TRUE(first.send("initialize"));
    ASSERT_TRUE(second.send("initialize"));
    // Both commands were sent before either reply is read, so the two starts can overlap. The
    // count at the end of a reply depends on who came first, so only the first 12 characters,
    // "initialize 1", are compared.
    std::string a = first.reply();
    std::string b = second.reply();
    EXPECT_EQ(a.substr(0, 12), "initialize 1");
    EXPECT_EQ(b.substr(0, 12), "initialize 1");
    // Asked after both have started, each process must see the same 2, whatever the order was.
    EXPECT_EQ(first.ask("count"), "count 2");
    EXPECT_EQ(second.ask("count"), "count 2");
    EXPECT_EQ(machineCount(), 2);
    EXPECT_EQ(first.ask("cpuid").substr(0, 7), "cpuid 1");

    EXPECT_EQ(first.ask("terminate"), "terminate 1");
    EXPECT_EQ(machineCount(), 1);
    EXPECT_EQ(queryService().state, win::SERVICE_RUNNING) << "the other user still has it";
    EXPECT_EQ(second.ask("cpuid").substr(0, 7), "cpuid 1");

    EXPECT_EQ(second.ask("terminate"), "terminate 1");
    EXPECT_FALSE(queryService().exists);
}

TEST_F(PlexaLifecycle, AUserKilledWithSigkillIsCountedOut) {
    UserProcess killed;
    UserProcess survivor;
    ASSERT_EQ(killed.ask("initialize").substr(0, 12), "initialize 1");
    // Each ask waits for its reply, so here the order is fixed and the second user must report a
    // count of 2.
    ASSERT_EQ(survivor.ask("initialize"), "initialize 1 2");
    killed.killHard();
    // The killed process never called terminate. If its use still counted, this call would only go
    // from 2 to 1 and the service would stay.
    EXPECT_EQ(survivor.ask("terminate"), "terminate 1");
    EXPECT_FALSE(queryService().exists);
}

// The process of the service "Plexadrv" ("0" when none runs).
win::DWORD servicePid() {
    win::DWORD pid = 0;
    // Only the rights to connect and to query are requested, as nothing is changed here.
    win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_CONNECT);
    if (manager == nullptr) return pid;
    win::SC_HANDLE service = win::OpenServiceA(manager, plexa::kDriverServiceName, win::SERVICE_QUERY_STATUS);
    if (service != nullptr) {
        win::SERVICE_STATUS_PROCESS status{};
        win::DWORD needed = 0;
        if (win::QueryServiceStatusEx(service, win::SC_STATUS_PROCESS_INFO,
                                      reinterpret_cast<win::BYTE*>(&status), sizeof status, &needed))
            pid = status.dwProcessId;
        win::CloseServiceHandle(service);
    }
    win::CloseServiceHandle(manager);
    return pid;
}

// True once the process has ended: gone, or a zombie that has let go of its descriptors.
bool ended(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // No readable line means that the process has gone from /proc altogether.
    if (!std::getline(in, text)) return true;
    // The state letter stands two places after the bracket that closes the program name: in "1234
    // (Plexadrv) Z" the bracket is at index 14 and the Z at 16. The search runs from the end
    // because the name may itself contain a bracket.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() &&
           (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

// The driver host killed under its only user, outside the service's control: when that user ends,
// the service is removed and the device the host could not remove goes with it.
TEST_F(PlexaLifecycle, AHostKilledUnderItsUserLeavesNoDeviceBehind) {
    ASSERT_EQ(PlexaInitialize(), 1u);
    const fs::path device = stateFolder_ / "devices" / "Plexadrv.sock";
    ASSERT_TRUE(fs::exists(device));
    const auto pid = static_cast<pid_t>(servicePid());
    // A pid of 0 would make kill signal the whole process group of the test, so this check must
    // come before it.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // SIGKILL takes effect some time after kill returns, so the end is polled for. The limit turns
    // a host that never ends into a failure instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ended(pid)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // This confirms the precondition: the socket is still there, so its absence at the end is the
    // work of PlexaTerminate.
    ASSERT_TRUE(fs::exists(device)) << "the killed host could not remove its socket";
    EXPECT_EQ(PlexaTerminate(), 1u);
    EXPECT_FALSE(queryService().exists);
    EXPECT_FALSE(fs::exists(device));
}

TEST_F(PlexaLifecycle, AServiceThatStartsWithTheSystemIsNeverStoppedOrRemoved) {
    // The service already runs before the library is used, so PlexaInitialize has to work with a
    // service it did not install.
    createService(kHost, win::SERVICE_AUTO_START, true);
    ASSERT_EQ(PlexaInitialize(), 1u);
    CPUIDRecord leaf0{};
    EXPECT_EQ(ReadCPUID(CPU_ANY, &leaf0), 1u);
    // This ends the only use, which for a demand-start service would remove it. The start type
    // must make the difference.
    ASSERT_EQ(PlexaTerminate(), 1u);
    ServiceState service = queryService();
    EXPECT_TRUE(service.exists);
    EXPECT_EQ(service.state, win::SERVICE_RUNNING);
    EXPECT_EQ(service.startType, win::SERVICE_AUTO_START);
}

TEST_F(PlexaLifecycle, AServicePointingAtAMissingDriverIsRegisteredAgain) {
    // The folder "gone" is never created, so no driver can be found at this path.
    const std::string missing = (stateFolder_ / "gone" / "Plexadrv").string();
    createService(missing, win::SERVICE_DEMAND_START, false);
    // Makes sure the stale path really was registered, so that the later comparison with kHost
    // proves a change.
    ASSERT_EQ(queryService().binaryPath, missing);
    ASSERT_EQ(PlexaInitialize(), 1u);
    ServiceState service = queryService();
    EXPECT_EQ(service.state, win::SERVICE_RUNNING);
    EXPECT_EQ(service.binaryPath, kHost);
    ASSERT_EQ(PlexaTerminate(), 1u);
    EXPECT_FALSE(queryService().exists);
}

TEST_F(PlexaLifecycle, AFailedInitialisationLeavesNoCountAndNoServiceBehind) {
    useProfile("pellor-s-othervendor");
    // An observer holds the shared block, so the count it reads is the machine's.
    win::HANDLE observer = win::CreateFileMappingA(win::INVALID_HANDLE_VALUE, nullptr, win::PAGE_READWRITE, 0,
                                                   sizeof(int32_t), plexa::kSharedMemoryName);
    ASSERT_NE(observer, nullptr);
    EXPECT_EQ(PlexaInitialize(), 0u) << "the driver refuses a processor that is not GenuineQuorl";
    EXPECT_EQ(machineCount(), 0);
    EXPECT_FALSE(queryService().exists) << "the service this start installed is stopped and removed";
    // The second attempt shows that the first left nothing behind that would make the library
    // believe it is already started.
    EXPECT_EQ(PlexaInitialize(), 0u);
    EXPECT_EQ(machineCount(), 0) << "a second attempt counts nothing either";
    EXPECT_FALSE(queryService().exists);
    EXPECT_EQ(PlexaTerminate(), 5u);
    // Close it at the end, or the block would live on in this process after the test.
    win::CloseHandle(observer);
}

TEST_F(PlexaLifecycle, TheHypervisorProfileUsesTheHypervisorConfigurationCodes) {
    useProfile("pellor-s-hypervisor");
    ASSERT_EQ(PlexaInitialize(), 1u);
    ASSERT_TRUE(plexa::hyperVEnabled());
    // The recorder wraps the device the library has opened, so it can only be made after
    // PlexaInitialize succeeded.
    RecordingDevice recorder(plexa::openedDevice());
    DeviceScope scope(recorder);
    struct {
        SizedBuffer header;
        uint8_t data[4];
    } deviceId{{4}, {}};
    ASSERT_EQ(PCIRead(0, 2, &deviceId.header), 1u);
    EXPECT_EQ(deviceId.data[0] | (deviceId.data[1] << 8), 0xA700);
    // Bytes 2 to 5 span two four-byte words, and the one call becomes two requests. Both must
    // carry the hypervisor code, and the device number above shows that they were really answered.
    EXPECT_EQ(recorder.codes(),
              (std::vector<uint32_t>{plexa::kPlexaPCIReadHyperV, plexa::kPlexaPCIReadHyperV}));
}

TEST_F(PlexaLifecycle, TheSdevProfileRefusesEnhancedAndDiscreteGraphicsAccess) {
    useProfile("pellor-s-sdev");
    ASSERT_EQ(PlexaInitialize(), 1u);
    ASSERT_TRUE(plexa::sdevTablePresent());
    RecordingDevice recorder(plexa::openedDevice());
    DeviceScope scope(recorder);
    struct {
        SizedBuffer header;
        uint8_t data[4];
    } buffer{{4}, {}};
    // Register 0x100 is the first one past the 256 bytes of conventional configuration space.
    EXPECT_EQ(PCIExRead(0, 0x100, &buffer.header), 2u);
    EXPECT_EQ(DGPCIDeviceRead(0x0200, 0x100, &buffer.header), 2u);
    EXPECT_EQ(DGPCIDeviceWrite(0x0200, 0x100, &buffer.header), 2u);
    // An empty record proves that the library itself refuses these calls before anything is sent
    // to the driver.
    EXPECT_TRUE(recorder.requests().empty());
}

TEST_F(PlexaLifecycle, OnlyRootMayOpenTheSharedCount) {
    // The state folder itself is open to everyone here, so only the count's own protection counts.
    fs::permissions(stateFolder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(PlexaInitialize(), 1u);
    // The count can be read here as root, so the block exists, and a refusal in the child cannot
    // come from a missing block.
    ASSERT_EQ(machineCount(), 1);
    // The unprivileged user may not reach the build folder (a checkout under a private folder), so
    // it runs a copy of the test program from the state folder.
    const fs::path program = stateFolder_ / "plexa_user";
    fs::copy_file(kBin / "plexa_user", program);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // Until it is replaced by execl, the child makes plain system calls only and leaves through
    // _exit, which skips the exit handlers and buffered output it inherited from the test program.
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        // The group has to go first: once the user is no longer root, setgid would be denied. Exit
        // code 3 marks a failure here and 127 a failed execl.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::execl(program.c_str(), program.c_str(), "open-shared", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    char reply[64] = {};
    // This process has closed its own write end, so a child that dies without writing ends the
    // read with 0 instead of blocking it. One byte less than the array is read, which leaves a
    // terminating zero.
    ssize_t n = ::read(out[0], reply, sizeof reply - 1);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Zero rules out the codes 3 and 127, so the reply comes from the program running as the other
    // user.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(reply).substr(0, 7), "refused");
}

TEST_F(PlexaLifecycle, TheProbeProgramRunsEndToEnd) {
    // The probe finds the host by the default driver path, beside itself among the executables.
    win::HKEY key = nullptr;
    ASSERT_EQ(
        win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, plexa::kDriverPathKey, 0, win::KEY_ALL_ACCESS, &key),
        win::ERROR_SUCCESS);
    // With the value gone the library falls back to its default path.
    win::RegDeleteValueA(key, plexa::kDriverPathValue);
    win::RegCloseKey(key);
    std::string command = (kBin / "plexa_probe").string() + " 2>&1";
    FILE* probe = ::popen(command.c_str(), "r");
    ASSERT_NE(probe, nullptr);
    std::string output;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, probe) != nullptr) output += chunk;
    // The output was read to its end first, so the probe cannot block on a full pipe. What pclose
    // returns is a wait status, from which the exit code must be extracted.
    int status = ::pclose(probe);
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("vendor: GenuineQuorl"), std::string::npos) << output;
    EXPECT_NE(output.find("device 0xA700 (at offset 2: 0xA700)"), std::string::npos) << output;
    // This process never started the library, so the probe alone installed the service and had to
    // remove it.
    EXPECT_FALSE(queryService().exists);
}

TEST_F(PlexaLifecycle, AStartThatFailedIsTriedAgainAndThenCountsOnce) {
    setDriverPath((stateFolder_ / "missing" / "Plexadrv").string());
    // A missing driver file gives 5, unlike the 0 of a driver that starts and refuses the
    // processor.
    EXPECT_EQ(PlexaInitialize(), 5u) << "no driver file to start";
    EXPECT_EQ(machineCount(), 0);
    setDriverPath(kHost);
    ASSERT_EQ(PlexaInitialize(), 1u);
    // A count of 2 here would mean that the failed attempt had been counted as well.
    EXPECT_EQ(plexa::sharedReferenceCount(), 1);
    EXPECT_EQ(queryService().binaryPath, kHost);
    ASSERT_EQ(PlexaTerminate(), 1u);
    // The second terminate finds nothing to end, so the failed attempt left no use in the process
    // either.
    EXPECT_EQ(PlexaTerminate(), 5u);
    EXPECT_FALSE(queryService().exists);
}

TEST_F(PlexaLifecycle, OperationsTraceThroughThePackagePlexa) {
    ASSERT_EQ(PlexaInitialize(), 1u);
    DebugHandle* package = nullptr;
    // The package is looked up by the name the library traces under, which connects the callback
    // to the library's own messages.
    ASSERT_EQ(DebugRegisterPackage("Plexa", &package), 1u);
    ASSERT_EQ(DebugSetCallback(package, collectTrace), 1u);
    // Drops lines another test may have left, since the list is compared as a whole below.
    traced.clear();
    struct {
        SizedBuffer header;
        uint8_t data[4];
    } buffer{{4}, {}};
    // Offset 253 plus 4 bytes reaches 257, one past the 256 bytes of the space, so the call is
    // refused with 2. The trace still shows the function's name on entry and on exit, with the
    // arguments between.
    EXPECT_EQ(PCIRead(0, 253, &buffer.header), 2u);
    // The callback is taken off before the package is released and before the comparison, so no
    // further line can slip into the list.
    DebugSetCallback(package, nullptr);
    DebugReleasePackage(package);
    EXPECT_EQ(traced,
              (std::vector<std::string>{"PCIRead", "PCIRead:RegisterOffset = 253 size  = 4", "PCIRead"}));
}

TEST_F(PlexaLifecycle, ThreadsOfOneProcessStartAndEndTheLibraryTogether) {
    constexpr int kThreads = 4;
    // Without the barriers one thread could start, read and end the library before another begins,
    // and no two uses would overlap. The first holds all until every start is done, the second
    // keeps every terminate until all have read.
    std::barrier allStarted(kThreads);
    std::barrier allRead(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Failures are counted instead of asserted: an early return would skip a barrier and
            // leave the other threads waiting for ever. The counter is atomic because several
            // threads may raise it.
            if (PlexaInitialize() != 1) ++failures;
            allStarted.arrive_and_wait();
            CPUIDRecord leaf0{};
            if (ReadCPUID(CPU_ANY, &leaf0) != 1) ++failures;
            allRead.arrive_and_wait();
            if (PlexaTerminate() != 1) ++failures;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(queryService().exists) << "the last of the threads removed the service";
    // Four starts and four ends balance, so one more terminate must find no use left.
    EXPECT_EQ(PlexaTerminate(), 5u);
}

}  // namespace
