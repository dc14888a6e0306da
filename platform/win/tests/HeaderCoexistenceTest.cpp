// The platform headers live beside the Linux and library headers the system also includes, with
// `using namespace vorn::win;` in force, without a clash in either order.
#include <CL/cl.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <level_zero/ze_api.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/win/Win.h"

using namespace vorn::win;

TEST(HeaderCoexistenceTest, WindowsNamesAndLinuxNamesResolveSideBySide) {
    HANDLE h = INVALID_HANDLE_VALUE;
    DWORD code = ERROR_INVALID_PARAMETER;
    BOOL ok = TRUE;
    EXPECT_EQ(h, reinterpret_cast<HANDLE>(-1));
    EXPECT_EQ(code, 87u);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(WAIT_ABANDONED, 0x80u);
    // The Linux names are still the Linux ones.
    EXPECT_EQ(::getpid(), static_cast<pid_t>(GetCurrentProcessId()));
    EXPECT_NE(MAP_FAILED, nullptr);
    Sleep(0);
}
