/*
 * Drives the Windows service calls with a real process behind each started service: a start
 * launches the binary, a stop ends it, and the tests confirm both through /proc. The fixture opens
 * the manager, collects the handles made by create, and stops and closes them before the state
 * folder is torn down. The test binary is steered through environment variables, which have to be
 * set before StartServiceA. All tests need root and are skipped without it.
 */
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "WinTestSupport.h"
#include "platform/win/ServiceManager.h"

using namespace vorn::win;

namespace {

// A program that runs as the service's process, in spite of its driver-like ending.
const std::string kHost = std::string(VORN_BIN_DIR) + "/quorl_test_service.sys";

class ServiceManagerTest : public vorn::win::testing::StateFolderTest {
  protected:
    // A skip returns before the manager is opened; gtest then leaves out the test body but still
    // calls TearDown. The mode variable is cleared here because the tests that set it do not unset
    // it.
    void SetUp() override {
        StateFolderTest::SetUp();
        if (::geteuid() != 0) {
            GTEST_SKIP() << "services need root";
        }
        ::unsetenv("QUORL_TEST_SERVICE_MODE");
        manager_ = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
    }
    // A service process could outlive the test, so each one is stopped before its handle is
    // closed. The result of the stop is ignored, since some tests have already stopped or deleted
    // their service.
    void TearDown() override {
        for (SC_HANDLE s : opened_) {
            SERVICE_STATUS st{};
            ControlService(s, SERVICE_CONTROL_STOP, &st);
            CloseServiceHandle(s);
        }
        // The handle is still null when SetUp skipped the test or could not open the manager.
        if (manager_ != nullptr) {
            CloseServiceHandle(manager_);
        }
        StateFolderTest::TearDown();
    }
    // Uses the name as display name too. A null result is not collected, so tests may call this to
    // provoke an error and then read GetLastError.
    SC_HANDLE create(const char* name, const std::string& path, DWORD type = SERVICE_KERNEL_DRIVER) {
        SC_HANDLE s = CreateServiceA(manager_, name, name, SERVICE_ALL_ACCESS, type, SERVICE_DEMAND_START,
                                     SERVICE_ERROR_NORMAL, path.c_str(), "Extended Base", nullptr, nullptr,
                                     nullptr, nullptr);
        if (s != nullptr) {
            opened_.push_back(s);
        }
        return s;
    }
    // A failed query is reported and leaves the state at 0, which is none of the Windows service
    // states, so comparisons after it fail too.
    SERVICE_STATUS_PROCESS status(SC_HANDLE s) {
        SERVICE_STATUS_PROCESS st{};
        DWORD needed = 0;
        EXPECT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st,
                                         &needed));
        return st;
    }
    // A process without a stat file is gone. One in state Z has ended and only waits for its
    // parent to collect it, so it counts as dead too.
    static bool alive(DWORD pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(in, text)) {
            return false;
        }
        // The program name stands in parentheses and may contain spaces or a ')' itself, so the
        // last ')' is the reliable mark. In "12 (a) b) S 1" the state, S, stands two characters
        // after it.
        return text.substr(text.rfind(')') + 2, 1) != "Z";
    }

    SC_HANDLE manager_ = nullptr;
    // TearDown closes these handles, so a test must not close one itself.
    std::vector<SC_HANDLE> opened_;
};

}  // namespace

TEST_F(ServiceManagerTest, CreateStartStopDeleteWithWindowsErrors) {
    EXPECT_EQ(OpenServiceA(manager_, "Plexadrv", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    SC_HANDLE s = create("Plexadrv", kHost);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(create("Plexadrv", kHost), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
    EXPECT_EQ(status(s).dwCurrentState, SERVICE_STOPPED);

    ASSERT_TRUE(StartServiceA(s, 0, nullptr)) << GetLastError();
    // Keeps the process id from before the stop, so the same process can be looked up afterwards.
    auto running = status(s);
    EXPECT_EQ(running.dwCurrentState, SERVICE_RUNNING);
    ASSERT_NE(running.dwProcessId, 0u);
    EXPECT_TRUE(alive(running.dwProcessId));
    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    SERVICE_STATUS st{};
    // The call returns only once the service has stopped: the state it fills in, a new query and
    // /proc must agree without any wait.
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(status(s).dwCurrentState, SERVICE_STOPPED);  // at once, no waiting
    EXPECT_FALSE(alive(running.dwProcessId));
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

    // The service is stopped, so the deletion takes effect at once even though s is still open.
    ASSERT_TRUE(DeleteService(s));
    EXPECT_EQ(OpenServiceA(manager_, "plexadrv", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

// The service receives a file path through the environment, and the file's appearance shows that
// it got past the point of reporting itself ready.
TEST_F(ServiceManagerTest, AServiceOfItsOwnProcessLivesOnAfterSayingItIsReady) {
    const std::filesystem::path marker = state_ / "ready-said";
    ::setenv("QUORL_TEST_SERVICE_READY_FILE", marker.c_str(), 1);
    SC_HANDLE s = create("OwnProcess", kHost, SERVICE_WIN32_OWN_PROCESS);
    ASSERT_NE(s, nullptr);
    // The result is kept and checked later, so that the variable is unset even when the start
    // fails and the ASSERT leaves the test.
    const bool started = StartServiceA(s, 0, nullptr);
    ::unsetenv("QUORL_TEST_SERVICE_READY_FILE");
    ASSERT_TRUE(started) << GetLastError();
    // The start may return before the file is written, so the test polls every 5 ms and gives up
    // after 10 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(std::filesystem::exists(marker)) << "the service ended in serviceReady()";
    EXPECT_EQ(status(s).dwCurrentState, SERVICE_RUNNING);
}

// The binary does not have to exist here: creating a service only records the path, which comes
// back exactly as given.
TEST_F(ServiceManagerTest, ConfigurationFollowsTheSizeProtocolAndCanBeChanged) {
    SC_HANDLE s = create("Plexadrv", "C:\\Program Files\\Quorl Corporation\\Quorl(R)Plexadrv\\Plexadrv.sys");
    ASSERT_NE(s, nullptr);
    DWORD needed = 0;
    EXPECT_FALSE(QueryServiceConfigA(s, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The structure's string members point to text placed behind it in the same buffer. The size
    // needed is therefore larger than the structure, and buffer must live as long as config is
    // used.
    ASSERT_GT(needed, sizeof(QUERY_SERVICE_CONFIGA));
    std::vector<BYTE> buffer(needed);
    auto* config = reinterpret_cast<LPQUERY_SERVICE_CONFIGA>(buffer.data());
    EXPECT_FALSE(QueryServiceConfigA(s, config, needed - 1, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(QueryServiceConfigA(s, config, needed, &needed));
    EXPECT_EQ(config->dwServiceType, SERVICE_KERNEL_DRIVER);
    EXPECT_EQ(config->dwStartType, SERVICE_DEMAND_START);
    EXPECT_STREQ(config->lpBinaryPathName,
                 "C:\\Program Files\\Quorl Corporation\\Quorl(R)Plexadrv\\Plexadrv.sys");
    EXPECT_STREQ(config->lpLoadOrderGroup, "Extended Base");
    EXPECT_STREQ(config->lpDisplayName, "Plexadrv");

    // A test marks the service to start with the system.
    ASSERT_TRUE(ChangeServiceConfigA(s, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    // A second handle shows that the change belongs to the service and not to the handle that made
    // it.
    SC_HANDLE again = OpenServiceA(manager_, "Plexadrv", SERVICE_ALL_ACCESS);
    ASSERT_NE(again, nullptr);
    // The old size still fits, since only a number changed and the strings kept their lengths.
    ASSERT_TRUE(QueryServiceConfigA(again, config, needed, &needed));
    EXPECT_EQ(config->dwStartType, SERVICE_AUTO_START);
    // Windows start types run from 0 to 4, so 7 is refused.
    EXPECT_FALSE(ChangeServiceConfigA(s, SERVICE_NO_CHANGE, 7, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseServiceHandle(again);
}

// Creation succeeds in each case and the start reports the problem. A missing file in an existing
// folder and a missing folder give different errors.
TEST_F(ServiceManagerTest, MissingBinaryIsFileOrPathNotFound) {
    struct Case {
        const char* name;
        std::string path;
        DWORD error;
    };
    const Case cases[] = {
        {"NoFile", std::string(VORN_BIN_DIR) + "/no_such_driver.sys", ERROR_FILE_NOT_FOUND},
        {"NoFolder", std::string(VORN_BIN_DIR) + "/no_such_folder/driver.sys", ERROR_PATH_NOT_FOUND},
        {"NoWindowsFolder", "C:\\Program Files\\Quorl Corporation\\Gone\\Sub\\Plexadrv.sys",
         ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SC_HANDLE s = create(c.name, c.path);
        ASSERT_NE(s, nullptr) << c.name;
        EXPECT_FALSE(StartServiceA(s, 0, nullptr)) << c.name;
        EXPECT_EQ(GetLastError(), c.error) << c.name;
        EXPECT_EQ(status(s).dwCurrentState, SERVICE_STOPPED);
    }
}

TEST_F(ServiceManagerTest, ServiceStartedByOneProcessIsStoppedByAnother) {
    SC_HANDLE s = create("Plexadrv", kHost);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(StartServiceA(s, 0, nullptr));
    const DWORD pid = status(s).dwProcessId;
    // The child opens the service by name with handles of its own, and it has to stop a process
    // that it did not start.
    pid_t other = ::fork();
    if (other == 0) {
        SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE h = OpenServiceA(m, "Plexadrv", SERVICE_ALL_ACCESS);
        SERVICE_STATUS st{};
        ::_exit(h != nullptr && ControlService(h, SERVICE_CONTROL_STOP, &st) &&
                        st.dwCurrentState == SERVICE_STOPPED
                    ? 0
                    : 1);
    }
    int code = 0;
    ASSERT_EQ(::waitpid(other, &code, 0), other);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0);
    EXPECT_EQ(status(s).dwCurrentState, SERVICE_STOPPED);
    EXPECT_FALSE(alive(pid));
}

// The stop still succeeds when the host does not end by itself: after the grace period, cut to 200
// ms here, the process must be gone all the same.
TEST_F(ServiceManagerTest, AHostThatIgnoresTheStopIsKilled) {
    ::setenv("QUORL_TEST_SERVICE_MODE", "ignoreterm", 1);
    ::setenv("QUORL_SERVICE_STOP_GRACE_MS", "200", 1);
    SC_HANDLE s = create("Plexadrv", kHost);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(StartServiceA(s, 0, nullptr));
    const DWORD pid = status(s).dwProcessId;
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(status(s).dwCurrentState, SERVICE_STOPPED);
    EXPECT_FALSE(alive(pid));
    ::unsetenv("QUORL_SERVICE_STOP_GRACE_MS");
}

// A start counts as successful only once the host has reported itself ready, so an early exit
// fails the call instead of showing a service that ran briefly.
TEST_F(ServiceManagerTest, AHostThatEndsBeforeItIsReadyFailsTheStart) {
    ::setenv("QUORL_TEST_SERVICE_MODE", "exit", 1);
    SC_HANDLE s = create("Plexadrv", kHost);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(StartServiceA(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PROCESS_ABORTED);
    EXPECT_EQ(status(s).dwCurrentState, SERVICE_STOPPED);
}

// Deleting a running service only marks it. Until it stops, the name stays taken, and both a
// second deletion and a new service of that name are refused.
TEST_F(ServiceManagerTest, DeletingARunningServiceTakesEffectWhenItStops) {
    SC_HANDLE s = create("Plexadrv", kHost);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(StartServiceA(s, 0, nullptr));
    ASSERT_TRUE(DeleteService(s));
    EXPECT_FALSE(DeleteService(s));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(create("Plexadrv", kHost), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(OpenServiceA(manager_, "Plexadrv", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceManagerTest, StopSeamsIgnoreOrDelayTheStop) {
    SC_HANDLE s = create("Plexadrv", kHost);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(StartServiceA(s, 0, nullptr));
    // With the first field set the stop is ignored: the call reports success, yet the state stays
    // running.
    ASSERT_TRUE(setServiceStopBehaviourForTesting("Plexadrv", ServiceStopBehaviour{true, 0, 0}));
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
    EXPECT_EQ(status(s).dwCurrentState, SERVICE_RUNNING);

    // Now the stop is carried out 300 ms late, and 20000 is the wait hint that callers see while
    // it is pending.
    ASSERT_TRUE(setServiceStopBehaviourForTesting("Plexadrv", ServiceStopBehaviour{false, 300, 20000}));
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOP_PENDING);
    auto pending = status(s);
    if (pending.dwCurrentState == SERVICE_STOP_PENDING) {  // unless this machine took 300 ms in between
        EXPECT_EQ(pending.dwWaitHint, 20000u);
    }
    ::usleep(400000);
    // The 400 ms sleep outlasts the 300 ms delay, and the state moves on to stopped without
    // another control call.
    EXPECT_EQ(status(s).dwCurrentState, SERVICE_STOPPED);
}

// Rights are dropped in a forked child, because the test process must stay root for the steps that
// follow.
TEST_F(ServiceManagerTest, OnlyRootChangesServices) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(10);
        }
        // The refusal already comes when the manager is opened, so an ordinary user gets no handle
        // to work with.
        SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ::_exit(m == nullptr && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1);
    }
    int code = 0;
    ASSERT_EQ(::waitpid(child, &code, 0), child);
    EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0);

    // A backslash is not allowed in a service name. The call is made directly because create would
    // also use the name for display.
    EXPECT_EQ(CreateServiceA(manager_, "bad\\name", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                             SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, kHost.c_str(), nullptr, nullptr,
                             nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    DWORD needed = 0;
    SC_HANDLE s = create("Plexadrv", kHost);
    ASSERT_NE(s, nullptr);
    // Asking with no buffer fails but tells the size needed, here exactly that of the structure,
    // which has no strings behind it.
    EXPECT_FALSE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(needed, sizeof(SERVICE_STATUS_PROCESS));
    EXPECT_FALSE(CloseServiceHandle(reinterpret_cast<SC_HANDLE>(0x10)));
}
