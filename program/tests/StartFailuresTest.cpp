// Starts that fail end with 1 and say on standard error what is wrong: a machine profile that
// does not exist (with the folder profiles are looked for in; every program that runs on the
// machine says it in one line), a processor that is not supported, another Vorn holding the
// database. Each program runs from an installation of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/ServiceInstall.h"
#include "testing/TestSupport.h"

namespace vorn::test {
namespace {

class StartFailures : public ServiceInstallTest {
  protected:
    void SetUp() override { install(std::string(VORN_BIN_DIR) + "/Vorn", {}); }

    // The program's status and what it wrote (standard error with standard output).
    std::pair<int, std::string> run(const std::string& program, const std::string& arguments) {
        const auto output = state_.path() / "output.txt";
        Process p({"/bin/sh", "-c", "exec " + program + " " + arguments + " 2>&1"}, output);
        const int status = p.wait(120);
        return {status, p.output()};
    }
};

TEST_F(StartFailures, EachSaysWhatIsWrong) {
    if (::geteuid() != 0) GTEST_SKIP() << "the driver host needs root";
    const std::string vorn = (install_.path() / "Vorn").string();
    const std::string bin = VORN_BIN_DIR;
    const std::string unknown =
        "no machine profile \"nosuch\" in " + bin + "/profiles (QUORL_MACHINE_PROFILE names a profile there";
    const struct {
        const char* profile;
        std::string program, arguments, says;
        bool optional = false;  // built only with the benchmarks
    } cases[] = {
        {"nosuch", vorn, "-v", "Exiting application! Error occured. Details - " + unknown},
        {"nosuch", vorn, "", "Exiting application! Error occured. Details - " + unknown},
        {"nosuch", vorn, "-t=1 -stop", "Exiting application! Error occured. Details - " + unknown},
        {"pellor-s-othervendor", vorn, "-v",
         "Plexa Initialization Failed: the processor (\"NotQuorlCore\") is not supported; Vorn runs on "
         "GenuineQuorl "
         "processors"},
        {"nosuch", bin + "/plr_stress", "s", "plr_stress: " + unknown},
        {"nosuch", bin + "/plr_stress", "3 1 0 0 0 0", "plr_stress: " + unknown},
        // The restore and the per-processor launch, before any driver start or worker.
        {"nosuch", bin + "/plr_stress", "r", "plr_stress: " + unknown},
        {"nosuch", bin + "/plr_stress", "t 1 1 1 1 1 100", "plr_stress: " + unknown},
        // The other workers, with the command lines the workloads give them, before any pinning.
        {"nosuch", bin + "/peak_stress", "526064 4 100 0 1 1 0", "peak_stress: " + unknown},
        {"nosuch", bin + "/ovnM_stress", "0 1 4 100 1 1 1", "ovnM_stress: " + unknown},
        {"nosuch", bin + "/ovnP_stress", "0 1 12 100 1 1 1", "ovnP_stress: " + unknown},
        {"nosuch", bin + "/ovnPS_stress", "0 1 12 100 1 1 1", "ovnPS_stress: " + unknown},
        {"nosuch", bin + "/ovnS_stress", "0 1 12 100 1 1 1", "ovnS_stress: " + unknown},
        {"nosuch", bin + "/ovn_smallcore_stress", "100 1 LP12", "ovn_smallcore_stress: " + unknown},
        {"nosuch", bin + "/ovnN_smallcore_stress", "90 HT0 LP2", "ovnN_smallcore_stress: " + unknown},
        {"nosuch", bin + "/ovnPS_smallcore_stress", "100 1 LP12", "ovnPS_smallcore_stress: " + unknown},
        {"nosuch", bin + "/duo_stress", "100 1 0", "duo_stress: " + unknown},
        {"nosuch", bin + "/membw_stress", "Nimbo 0 nopath 0 0 0 4294967295 1 0 0 0 0 100 100 64 0 1 0",
         "membw_stress: " + unknown},
        {"nosuch", bin + "/neva_service", "--install --port 1", "neva_service: " + unknown},
        {"nosuch", bin + "/neva_service", "--port 1", "neva_service: " + unknown},
        // The probes and the telemetry user of the tests, before any driver start or wait.
        {"nosuch", bin + "/plexa_probe", "", "plexa_probe: " + unknown},
        {"nosuch", bin + "/host_load_probe", "", "host_load_probe: " + unknown, true},
        {"nosuch", bin + "/freq_user", "", "freq_user: " + unknown},
    };
    for (const auto& c : cases) {
        if (c.optional && !std::filesystem::exists(c.program)) continue;
        const ScopedEnv profile("QUORL_MACHINE_PROFILE", c.profile);
        const auto [status, output] = run(c.program, c.arguments);
        const std::string what = c.profile + std::string(": ") + c.program + " " + c.arguments;
        EXPECT_EQ(status, 1) << what << "\n" << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << what << "\n" << output;
        EXPECT_EQ(output.find("terminate called"), std::string::npos) << what << "\n" << output;
        if (c.program != vorn) {
            // The one line: nothing before or after it.
            EXPECT_EQ(output.rfind(c.says, 0), 0u) << what << "\n" << output;
            EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << what << "\n" << output;
        }
    }
}

// A user without administrator (root) rights cannot reach the driver: every mode says so.
TEST_F(StartFailures, WithoutRootRightsTheDriverNeedIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the program as another user";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || !std::filesystem::exists("/usr/sbin/runuser")) GTEST_SKIP() << "no user nobody";
    namespace fs = std::filesystem;
    // The installation readable by that user, and a state folder of its own.
    fs::permissions(install_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
    const fs::path state = install_.path() / "state-of-nobody";
    fs::create_directory(state);
    ASSERT_EQ(::chown(state.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    // The build's own folder may be closed to that user (a checkout in a private folder).
    const fs::path profiles = install_.path() / "profiles";
    fs::copy(fs::path(VORN_BIN_DIR) / "profiles", profiles, fs::copy_options::recursive);
    for (const auto& entry : fs::recursive_directory_iterator(profiles)) {
        if (entry.is_directory())
            fs::permissions(entry.path(), fs::perms::others_exec, fs::perm_options::add);
        fs::permissions(entry.path(), fs::perms::others_read, fs::perm_options::add);
    }
    fs::permissions(profiles, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    for (const char* mode : {"-v", "-ui", "-t=1 -stop"}) {
        const auto [status, output] =
            run("/usr/sbin/runuser -u nobody -- env QUORL_STATE_DIR=" + state.string() +
                    " HOME=" + state.string() + " QUORL_PROFILE_DIR=" + profiles.string() + " " +
                    (install_.path() / "Vorn").string(),
                mode);
        EXPECT_EQ(status, 1) << mode << "\n" << output;
        EXPECT_NE(output.find(
                      "Exiting application! Error occured. Details - Plexa Initialization Failed: the driver "
                      "Plexadrv needs administrator (root) rights; run Vorn as root\n"),
                  std::string::npos)
            << mode << "\n"
            << output;
        EXPECT_EQ(output.find("terminate called"), std::string::npos) << mode << "\n" << output;
    }
}

// A link or a file in place of a folder of "Vornhome" ends the start, in service mode and on the
// command line, with the folder and why, before anything is written: nothing goes through the
// link, and no folder after it is left unmade for a command to fail on later.
TEST_F(StartFailures, AFolderThatCannotBeMadeEndsTheStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "the driver host needs root";
    namespace fs = std::filesystem;
    const char* saved = std::getenv("HOME");
    const std::string savedHome = saved != nullptr ? saved : "";
    const fs::path home = install_.path() / "home";
    const fs::path elsewhere = install_.path() / "elsewhere";
    const std::string documents = (home / "Documents").string() + "/";
    const struct {
        const char* arguments;
        const char* place;  // below Documents, a link to `elsewhere`, or a file when it ends with "!"
        std::string says;
    } cases[] = {
        {"-ui", "Vornhome/log",
         documents + "Vornhome/log/ cannot be made: a symbolic link stands in its place"},
        {"-t=3", "Vornhome/log",
         documents + "Vornhome/log/ cannot be made: a symbolic link stands in its place"},
        {"-t=3", "Vornhome", documents + "Vornhome/ cannot be made: a symbolic link stands in its place"},
        {"-ui", "Vornhome/alert!", documents + "Vornhome/alert/ cannot be made: Not a directory"},
    };
    for (const auto& c : cases) {
        fs::remove_all(home);
        fs::remove_all(elsewhere);
        fs::create_directories(elsewhere);
        std::string place = c.place;
        const bool file = place.back() == '!';
        if (file) place.pop_back();
        const fs::path at = home / "Documents" / place;
        fs::create_directories(at.parent_path());
        if (file)
            std::ofstream(at) << "x";
        else
            fs::create_directory_symlink(elsewhere, at);
        ::setenv("HOME", home.c_str(), 1);
        const auto [status, output] = run((install_.path() / "Vorn").string(), c.arguments);
        if (savedHome.empty())
            ::unsetenv("HOME");
        else
            ::setenv("HOME", savedHome.c_str(), 1);
        const std::string what = std::string(c.arguments) + " " + c.place;
        EXPECT_EQ(status, 1) << what << "\n" << output;
        EXPECT_NE(output.find("Exiting application! Error occured. Details - the folder " + c.says + "\n"),
                  std::string::npos)
            << what << "\n"
            << output;
        EXPECT_EQ(output.find("terminate called"), std::string::npos) << what << "\n" << output;
        EXPECT_TRUE(fs::is_empty(elsewhere)) << what;
        // Nothing was written below the home either: no log, no alert report.
        for (const auto& entry : fs::recursive_directory_iterator(home))
            EXPECT_FALSE(entry.is_regular_file() && entry.path() != at) << what << " " << entry.path();
    }
}

// A command-line run beside a running Vorn (which holds the database) is refused and says so.
TEST_F(StartFailures, ARunBesideARunningOneSaysSo) {
    if (::geteuid() != 0) GTEST_SKIP() << "the driver host needs root";
    const int held = ::open((install_.path() / "Vorn.db.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const auto [status, output] = run((install_.path() / "Vorn").string(), "-t=1 -stop");
    ::close(held);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("Vorn.db is in use by another Vorn process"), std::string::npos) << output;
}

}  // namespace
}  // namespace vorn::test
