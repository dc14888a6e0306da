// Top-level windows as records of the state folder: found by title from another process, shown
// and placed topmost from there, and gone with the process that created them.
#include <unistd.h>

#include "WinTestSupport.h"
#include "platform/win/Window.h"

using namespace vorn::win;

namespace {

using WindowTest = vorn::win::testing::StateFolderTest;
using vorn::win::testing::Child;

// Follows one window through its whole life inside a single process: absent, created hidden,
// shown, raised to topmost, put back and destroyed. Each step relies on the state left by the one
// before, so the order matters.
TEST_F(WindowTest, AWindowOfThisProcessFromCreationToDestruction) {
    EXPECT_EQ(FindWindowA(nullptr, "yapp-dx"), nullptr);
    // Finding no window is an ordinary answer and leaves the last error at zero.
    EXPECT_EQ(GetLastError(), 0u);
    HWND window =
        CreateWindowExA(0, "Worker", "yapp-dx", 0, 0, 0, 640, 480, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(FindWindowA(nullptr, "yapp-dx"), window);
    EXPECT_EQ(FindWindowA("Worker", "yapp-dx"), window);
    EXPECT_EQ(FindWindowA("Other", "yapp-dx"), nullptr);
    EXPECT_EQ(FindWindowA(nullptr, "yapp"), nullptr) << "the title is matched whole";
    DWORD pid = 0;
    EXPECT_EQ(GetWindowThreadProcessId(window, &pid), static_cast<DWORD>(::getpid()));
    EXPECT_EQ(pid, static_cast<DWORD>(::getpid()));

    EXPECT_FALSE(IsWindowVisible(window)) << "created without WS_VISIBLE";
    // ShowWindow returns the earlier visibility, not success: FALSE here because the window was
    // hidden, TRUE for the hide that follows.
    EXPECT_EQ(ShowWindow(window, SW_SHOWNORMAL), FALSE) << "it was hidden before";
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_EQ(ShowWindow(window, SW_HIDE), TRUE);
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_EQ(GetWindowLongA(window, GWL_EXSTYLE), 0);
    // One call changes both the topmost bit and the visibility. With SWP_NOMOVE and SWP_NOSIZE the
    // zero coordinates and sizes are ignored.
    EXPECT_TRUE(SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW));
    EXPECT_EQ(GetWindowLongA(window, GWL_EXSTYLE), static_cast<LONG>(WS_EX_TOPMOST));
    EXPECT_EQ(GetWindowLongA(window, GWL_STYLE), static_cast<LONG>(WS_VISIBLE));
    EXPECT_TRUE(SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_HIDEWINDOW));
    EXPECT_EQ(GetWindowLongA(window, GWL_EXSTYLE), 0);
    EXPECT_FALSE(IsWindowVisible(window));

    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_EQ(FindWindowA(nullptr, "yapp-dx"), nullptr);
    // FALSE could also mean "was hidden before", so the last error is what shows that the handle
    // is stale.
    EXPECT_FALSE(ShowWindow(window, SW_SHOWNORMAL));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_FALSE(ShowWindow(nullptr, SW_SHOWNORMAL));
}

// The child creates the window and the parent works on it through the shared state folder, which
// shows what another process may change and what stays with the owner.
TEST_F(WindowTest, AnotherProcessesWindowLastsAsLongAsItsProcess) {
    Child child([](int ready) {
        if (CreateWindowExA(0, "Worker", "yapp-dx", WS_VISIBLE, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                            nullptr) == nullptr) {
            ::_exit(1);
        }
        // Sent only after the window exists, so the parent's lookup cannot run too early. If
        // creation fails, the child exits, the pipe closes and ready() returns false. The pause
        // then keeps the process, and with it the window, alive.
        Child::signalReady(ready);
        ::pause();
    });
    ASSERT_TRUE(child.ready());
    HWND window = FindWindowA(nullptr, "yapp-dx");
    ASSERT_NE(window, nullptr);
    // The process id pointer may be null. The returned thread id equals the child's pid because
    // its main thread created the window.
    EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), static_cast<DWORD>(child.pid()));
    EXPECT_TRUE(IsWindowVisible(window)) << "created with WS_VISIBLE";
    EXPECT_TRUE(SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
    EXPECT_EQ(GetWindowLongA(window, GWL_EXSTYLE), static_cast<LONG>(WS_EX_TOPMOST));
    // Another process may restyle the window, as above, but only its owner may destroy it.
    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    // kill() also reaps the child, so the process is completely gone before the checks below. No
    // DestroyWindow ran, so the window's disappearance follows from the process's end alone.
    child.kill();
    EXPECT_EQ(FindWindowA(nullptr, "yapp-dx"), nullptr);
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), 0u);
}

}  // namespace
