/*
 * These tests pin down the Win32-style memory and process-snapshot calls by return value and by
 * GetLastError. The memory test reserves a range, frees it and claims the same address again, then
 * moves on to committing inside a reservation and to refused arguments. The snapshot test walks
 * the process list until it runs out. GetLastError is read straight after the call it describes,
 * because a later call may overwrite it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/win/NamedObjects.h"
#include "platform/win/Processes.h"
#include "platform/win/Toolhelp.h"
#include "platform/win/VirtualMemory.h"

using namespace vorn::win;

TEST(VirtualMemoryTest, ReservesAtTheAddressAskedOrFails) {
    auto* somewhere =
        static_cast<BYTE*>(VirtualAlloc(nullptr, 0xA00000, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    ASSERT_NE(somewhere, nullptr);
    // Writing the first and last byte shows that all 10 MiB (0xA00000) is committed at both ends;
    // an uncommitted page would fault here.
    somewhere[0] = 0xC3;
    somewhere[0xA00000 - 1] = 1;
    ASSERT_TRUE(VirtualFree(somewhere, 0, MEM_RELEASE));

    // The same address is free again: asking for it exactly gets it.
    auto* again = VirtualAlloc(somewhere, 0xA00000, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    EXPECT_EQ(again, somewhere);
    // Taken now: a second request for it fails instead of landing elsewhere.
    EXPECT_EQ(VirtualAlloc(somewhere, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_TRUE(VirtualFree(again, 0, MEM_RELEASE));
    // The first release gave up the whole range, so there is no allocation left at this address to
    // free.
    EXPECT_FALSE(VirtualFree(again, 0, MEM_RELEASE));

    auto* reserved = static_cast<BYTE*>(VirtualAlloc(nullptr, 1 << 20, MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(reserved, nullptr);
    // Offset 8192 is two pages of 4096, so this commits only the third page of the 1 MiB
    // reservation. The address is already page-aligned and comes back unchanged.
    EXPECT_EQ(VirtualAlloc(reserved + 8192, 4096, MEM_COMMIT, PAGE_READWRITE), reserved + 8192);
    reserved[8192] = 7;
    // Decommitting gives back the page but keeps the reservation, which is why the release of the
    // base address below still succeeds.
    EXPECT_TRUE(VirtualFree(reserved + 8192, 4096, MEM_DECOMMIT));
    EXPECT_TRUE(VirtualFree(reserved, 0, MEM_RELEASE));

    EXPECT_EQ(VirtualAlloc(nullptr, 0, MEM_COMMIT, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, 0x1234), nullptr);
    // MEM_COMMIT without MEM_RESERVE works only inside an existing reservation, and the test
    // expects none at 0x10000.
    EXPECT_EQ(VirtualAlloc(reinterpret_cast<LPVOID>(0x10000), 4096, MEM_COMMIT, PAGE_READWRITE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

TEST(ToolhelpTest, SnapshotListsThisProcess) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32 entry{};
    // The size must be set before Process32First, which checks it; the short size of 4 further
    // down is refused with ERROR_BAD_LENGTH.
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (entry.th32ProcessID == GetCurrentProcessId()) {
            found = true;
            EXPECT_STREQ(entry.szExeFile, "platform_win_tests");  // this test executable
            EXPECT_GE(entry.cntThreads, 1u);
        }
    }
    // Tells a walk that reached the end of the list from one that stopped on another error.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(found);
    entry.dwSize = 4;
    EXPECT_FALSE(Process32First(snapshot, &entry));
    EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
    CloseHandle(snapshot);
    EXPECT_EQ(CreateToolhelp32Snapshot(0x8, 0), INVALID_HANDLE_VALUE);
}
