// Starts that fail end with 1 and say on standard error what is wrong: a machine profile that
// does not exist (with the folder profiles are looked for in), a processor that is not supported,
// another Vorn holding the database. Each program runs from an installation of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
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
        {"nosuch", bin + "/neva_service", "--install --port 1", "neva_service: " + unknown},
        {"nosuch", bin + "/neva_service", "--port 1", "neva_service: " + unknown},
    };
    for (const auto& c : cases) {
        const ScopedEnv profile("QUORL_MACHINE_PROFILE", c.profile);
        const auto [status, output] = run(c.program, c.arguments);
        const std::string what = c.profile + std::string(": ") + c.program + " " + c.arguments;
        EXPECT_EQ(status, 1) << what << "\n" << output;
        EXPECT_NE(output.find(c.says), std::string::npos) << what << "\n" << output;
        EXPECT_EQ(output.find("terminate called"), std::string::npos) << what << "\n" << output;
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
