/*
 * Exercises mutexes, events and shared memory that threads and processes find by name, and the
 * codes their failures give. Objects live in the state folder that the fixture sets up, so tests
 * can reuse names without meeting each other's objects. Tests of sharing and of sudden death start
 * a Child process, which signals when it has reached a known state and is then killed or left to
 * end; the parent must wait for that signal before it opens or checks anything. Most of the rules
 * checked concern lifetime: who still owns an object, and when its name disappears.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

#include "WinTestSupport.h"
#include "platform/deviceio/DeviceIo.h"  // CreateFileA of a regular file
#include "platform/win/Win.h"

using namespace vorn::win;
using vorn::win::testing::Child;

namespace {

class NamedObjectsTest : public vorn::win::testing::StateFolderTest {};

// Maps the first four bytes of a section as one counter. Null when the mapping fails; the caller
// unmaps it.
std::int32_t* mapCount(HANDLE mapping) {
    return static_cast<std::int32_t*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 4));
}

}  // namespace

TEST_F(NamedObjectsTest, MutexIsCreatedOnceAndOpenedByName) {
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "PLEXALIB"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    HANDLE a = CreateMutexA(nullptr, FALSE, "PLEXALIB");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE b = CreateMutexA(nullptr, TRUE, "PLEXALIB");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    HANDLE c = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "PLEXALIB");
    ASSERT_NE(c, nullptr);

    // Initial ownership was ignored for the existing mutex: another thread can take it.
    std::thread([&] {
        EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_OBJECT_0);
        EXPECT_EQ(ReleaseMutex(c), TRUE);
    }).join();

    // The owner may take it again; only the owner may release it.
    EXPECT_EQ(WaitForSingleObject(a, INFINITE), WAIT_OBJECT_0);
    // Ownership belongs to the thread and not to a handle, so a wait through the second handle
    // succeeds at once and counts as a second acquisition.
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    std::thread([&] {
        EXPECT_EQ(WaitForSingleObject(c, 30), WAIT_TIMEOUT);
        EXPECT_EQ(ReleaseMutex(c), FALSE);
        EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    }).join();
    // Two waits need two releases; the third finds the mutex no longer owned and fails.
    EXPECT_EQ(ReleaseMutex(a), TRUE);
    EXPECT_EQ(ReleaseMutex(a), TRUE);
    EXPECT_EQ(ReleaseMutex(a), FALSE);

    // The name is taken by a mutex: another kind of object cannot have it.
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "PLEXALIB"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    for (HANDLE h : {a, b, c}) {
        EXPECT_EQ(CloseHandle(h), TRUE);
    }
    EXPECT_EQ(CloseHandle(a), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "PLEXALIB"), nullptr);  // gone with its last handle
}

TEST_F(NamedObjectsTest, MutexOfAKilledHolderPassesToTheWaiterAsAbandoned) {
    // The holder signals only once it owns the mutex, then sleeps until it is killed, so it never
    // releases.
    Child holder([](int ready) {
        HANDLE m = CreateMutexA(nullptr, FALSE, "PLEXALIB");
        if (m == nullptr || WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) {
            ::_exit(1);
        }
        Child::signalReady(ready);
        ::pause();
    });
    ASSERT_TRUE(holder.ready());

    HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "PLEXALIB");
    ASSERT_NE(m, nullptr);
    // Shows that the mutex is really held before the kill, or the later result would prove
    // nothing.
    EXPECT_EQ(WaitForSingleObject(m, 20), WAIT_TIMEOUT);
    // The release is made in the waiting thread, as only the thread that got the mutex may release
    // it.
    auto waiter = std::async(std::launch::async, [m] {
        DWORD first = WaitForSingleObject(m, INFINITE);
        BOOL released = ReleaseMutex(m);
        return std::make_pair(first, released);
    });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    holder.kill();
    auto [result, released] = waiter.get();
    // An abandoned wait still gives ownership, which is why the release succeeds.
    EXPECT_EQ(result, WAIT_ABANDONED);
    EXPECT_EQ(released, TRUE);
    // Once handed over, the mutex works as before.
    EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(ReleaseMutex(m), TRUE);
    CloseHandle(m);
}

// A thread-local object made before the thread's first mutex wait is destroyed after the
// platform's per-thread bookkeeping: its destructor may still wait for and release a mutex.
struct UsesAMutexAtThreadExit {
    HANDLE mutex = nullptr;
    std::atomic<int>* outcome = nullptr;
    ~UsesAMutexAtThreadExit() {
        // Nothing to do in a thread that never set the mutex.
        if (mutex == nullptr) return;
        const bool ok = WaitForSingleObject(mutex, 1000) == WAIT_OBJECT_0 && ReleaseMutex(mutex) == TRUE;
        // 1 means that the wait and release worked, 2 that one of them failed; a value still at 0
        // means that this destructor did not run.
        outcome->store(ok ? 1 : 2);
    }
};
thread_local UsesAMutexAtThreadExit usesAMutexAtThreadExit;

TEST_F(NamedObjectsTest, AMutexCanBeTakenAndReleasedDuringThreadExit) {
    HANDLE m = CreateMutexA(nullptr, FALSE, "DebugHandleList");
    ASSERT_NE(m, nullptr);
    std::atomic<int> outcome{0};
    std::thread([&] {
        usesAMutexAtThreadExit.mutex = m;  // constructed first, so destroyed last
        usesAMutexAtThreadExit.outcome = &outcome;
        EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(ReleaseMutex(m), TRUE);
    }).join();
    // The join returns after the thread's thread-local objects are destroyed, so the outcome is
    // final here.
    EXPECT_EQ(outcome.load(), 1);
    EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_OBJECT_0);  // left free
    EXPECT_EQ(ReleaseMutex(m), TRUE);
    CloseHandle(m);
}

TEST_F(NamedObjectsTest, MutexOfAThreadThatEndedIsAbandoned) {
    HANDLE m = CreateMutexA(nullptr, FALSE, "DebugHandleList");
    ASSERT_NE(m, nullptr);
    // The thread ends while it owns the mutex; the process lives on, so abandonment has to be
    // noticed for each thread.
    std::thread([m] { EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0); }).join();
    EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_ABANDONED);
    EXPECT_EQ(ReleaseMutex(m), TRUE);
    CloseHandle(m);
}

TEST_F(NamedObjectsTest, EventsResetManuallyOrByTheWaitThatTakesThem) {
    // The third argument makes the event manual-reset and the fourth is its initial state. It is
    // created by a narrow name and opened below by a wide one, and both must reach the same
    // object.
    HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, "pmax");
    ASSERT_NE(manual, nullptr);
    HANDLE opened = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"pmax");
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_TIMEOUT);
    EXPECT_EQ(SetEvent(manual), TRUE);
    EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);  // stays signalled
    EXPECT_EQ(ResetEvent(opened), TRUE);
    EXPECT_EQ(WaitForSingleObject(manual, 10), WAIT_TIMEOUT);

    HANDLE autoEvent = CreateEventA(nullptr, FALSE, TRUE, "auto");
    ASSERT_NE(autoEvent, nullptr);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);  // the wait took it

    // A waiter blocked in another thread wakes on SetEvent.
    auto waiter =
        std::async(std::launch::async, [autoEvent] { return WaitForSingleObject(autoEvent, 10000); });
    // Gives the waiter time to block. Should it come late, the event stays set until its wait
    // takes it, so the result is the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(autoEvent);
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);

    // Closed by every holder, the event is gone: a new one starts unsignalled.
    SetEvent(manual);
    CloseHandle(manual);
    CloseHandle(opened);
    EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, "pmax"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE again = CreateEventA(nullptr, TRUE, FALSE, "pmax");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(again, 0), WAIT_TIMEOUT);
    CloseHandle(again);
    CloseHandle(autoEvent);
}

TEST_F(NamedObjectsTest, EventIsSharedAcrossProcesses) {
    // Manual-reset, so it does not matter whether the child sets it before or after the parent
    // starts to wait.
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, "pmax");
    ASSERT_NE(e, nullptr);
    Child setter([](int ready) {
        HANDLE h = OpenEventA(EVENT_ALL_ACCESS, FALSE, "pmax");
        Child::signalReady(ready);
        ::_exit(h != nullptr && SetEvent(h) ? 0 : 1);
    });
    ASSERT_TRUE(setter.ready());
    EXPECT_EQ(WaitForSingleObject(e, 10000), WAIT_OBJECT_0);
    CloseHandle(e);
}

TEST_F(NamedObjectsTest, SharedMemoryReadsZeroAndIsOneObjectAcrossNamespaces) {
    HANDLE a = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4,
                                  "Global\\PLEXALINKSharedMemory");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    auto* count = mapCount(a);
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(*count, 0);
    *count = 7;

    // Opened without a prefix and created below with "Local\\": all three spellings lead to the
    // section made as "Global\\".
    HANDLE b = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "PLEXALINKSharedMemory");
    ASSERT_NE(b, nullptr);
    auto* other = mapCount(b);
    EXPECT_EQ(*other, 7);
    HANDLE c = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4,
                                  "Local\\PLEXALINKSharedMemory");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    CloseHandle(c);

    // A view keeps the section alive after its handles are closed.
    CloseHandle(a);
    // No handle is left now; after the first view goes, `other` alone keeps the section and its
    // name alive.
    CloseHandle(b);
    EXPECT_EQ(UnmapViewOfFile(count), TRUE);
    HANDLE d = OpenFileMappingA(FILE_MAP_READ, FALSE, "Global\\PLEXALINKSharedMemory");
    ASSERT_NE(d, nullptr);
    CloseHandle(d);
    EXPECT_EQ(UnmapViewOfFile(other), TRUE);
    // The address is no longer a view, so unmapping it twice fails.
    EXPECT_EQ(UnmapViewOfFile(other), FALSE);

    // The last view gone, the contents went with it.
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "Global\\PLEXALINKSharedMemory"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE e = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4,
                                  "Global\\PLEXALINKSharedMemory");
    auto* fresh = mapCount(e);
    ASSERT_NE(fresh, nullptr);
    // Zero and not 7: the name now belongs to a new section.
    EXPECT_EQ(*fresh, 0);
    UnmapViewOfFile(fresh);
    CloseHandle(e);
}

TEST_F(NamedObjectsTest, SharedCountReturnsToZeroAfterItsHoldersAreKilled) {
    // Each holder adds itself to the shared count under the mutex, because the increment is a read
    // and a write that two processes could interleave.
    auto holder = [](int ready) {
        HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4,
                                      "Global\\PLEXALINKSharedMemory");
        HANDLE m = CreateMutexA(nullptr, FALSE, "PLEXALIB");
        auto* count = h != nullptr ? mapCount(h) : nullptr;
        // Just WAIT_FAILED is treated as an error; an abandoned mutex is owned all the same and
        // can be used.
        if (count == nullptr || m == nullptr || WaitForSingleObject(m, INFINITE) == WAIT_FAILED) {
            ::_exit(1);
        }
        ++*count;
        ReleaseMutex(m);
        Child::signalReady(ready);
        ::pause();
    };
    Child first(holder);
    ASSERT_TRUE(first.ready());
    Child second(holder);
    ASSERT_TRUE(second.ready());

    HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Global\\PLEXALINKSharedMemory");
    ASSERT_NE(h, nullptr);
    auto* count = mapCount(h);
    EXPECT_EQ(*count, 2);
    // The parent has to drop its view and handle before the kills, or it would keep the section
    // and its count of 2 alive itself.
    UnmapViewOfFile(count);
    CloseHandle(h);

    // A killed process runs no clean-up code, so the count cannot be lowered by its holders; it
    // returns to zero because the section ends with them.
    first.kill();
    second.kill();
    h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4,
                           "Global\\PLEXALINKSharedMemory");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // a new section, not the dead holders' one
    count = mapCount(h);
    EXPECT_EQ(*count, 0);
    UnmapViewOfFile(count);
    CloseHandle(h);
}

TEST_F(NamedObjectsTest, BadArgumentsFailWithWindowsCodes) {
    // `call` returns true when the function failed in the expected way; `error` is the code it
    // must leave behind.
    struct Case {
        const char* what;
        std::function<bool()> call;
        DWORD error;
    };
    // 100000 bytes put the end inside the second 64 KiB block: a view of 40000 bytes from 65536
    // would reach 105536 and is refused, while offset 100 fails for its alignment alone.
    HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100000, "big");
    HANDLE readOnly = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 16, "ro");
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(section, nullptr);
    ASSERT_NE(readOnly, nullptr);
    ASSERT_NE(mutex, nullptr);
    const std::string longName(300, 'x');
    const Case cases[] = {
        {"size 0",
         [] {
             return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, "z") == nullptr;
         },
         ERROR_INVALID_PARAMETER},
        {"bad protection",
         [] { return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, 0x100, 0, 4, "z") == nullptr; },
         ERROR_INVALID_PARAMETER},
        {"file-backed without a file",
         [] { return CreateFileMappingA(nullptr, nullptr, PAGE_READWRITE, 0, 4, "z") == nullptr; },
         ERROR_INVALID_HANDLE},
        {"unaligned view", [&] { return MapViewOfFile(section, FILE_MAP_READ, 0, 100, 4) == nullptr; },
         ERROR_MAPPED_ALIGNMENT},
        {"view beyond the end",
         [&] { return MapViewOfFile(section, FILE_MAP_READ, 0, 65536, 40000) == nullptr; },
         ERROR_ACCESS_DENIED},
        {"writable view of read-only",
         [&] { return MapViewOfFile(readOnly, FILE_MAP_WRITE, 0, 0, 0) == nullptr; }, ERROR_ACCESS_DENIED},
        {"view of a mutex", [&] { return MapViewOfFile(mutex, FILE_MAP_READ, 0, 0, 0) == nullptr; },
         ERROR_INVALID_HANDLE},
        {"set a mutex", [&] { return SetEvent(mutex) == FALSE; }, ERROR_INVALID_HANDLE},
        {"release an event", [&] { return ReleaseMutex(section) == FALSE; }, ERROR_INVALID_HANDLE},
        {"open unnamed", [] { return OpenEventA(EVENT_ALL_ACCESS, FALSE, nullptr) == nullptr; },
         ERROR_INVALID_PARAMETER},
        {"name too long", [&] { return CreateMutexA(nullptr, FALSE, longName.c_str()) == nullptr; },
         ERROR_FILENAME_EXCED_RANGE},
        {"wait on nothing",
         [] { return WaitForSingleObject(reinterpret_cast<HANDLE>(4000), 0) == WAIT_FAILED; },
         ERROR_INVALID_HANDLE},
        {"close nothing", [] { return CloseHandle(nullptr) == FALSE; }, ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        // Cleared so that a code left by the previous case cannot pass for this one's.
        SetLastError(0);
        EXPECT_TRUE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // Length 0 means up to the end, here 100000 - 65536 = 34464 bytes, so the offset refused above
    // with 40000 bytes is valid in itself.
    void* tail = MapViewOfFile(section, FILE_MAP_READ, 0, 65536, 0);
    EXPECT_NE(tail, nullptr);
    UnmapViewOfFile(tail);
    for (HANDLE h : {section, readOnly, mutex}) {
        CloseHandle(h);
    }
}

TEST_F(NamedObjectsTest, NamesStayInsideTheStateFolder) {
    // Taken as a path from the objects folder, this name would climb two levels to "escape" beside
    // the state folder.
    HANDLE h = CreateMutexA(nullptr, FALSE, "../../escape/..\\x");
    ASSERT_NE(h, nullptr);
    // Everything below the state folder must be the objects folder or lie directly in it, so
    // separators in a name create no subfolders.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(state_)) {
        if (entry.path() == state_ / "objects") {
            continue;
        }
        EXPECT_EQ(entry.path().parent_path(), state_ / "objects") << entry.path();
    }
    EXPECT_FALSE(std::filesystem::exists(state_.parent_path() / "escape"));
    CloseHandle(h);
}

// A handle kept open knows whether its name still reaches its object: not once the state folder
// changed or the object's file was removed, and closing it then leaves the object made anew.
TEST_F(NamedObjectsTest, AKeptHandleKnowsWhetherItsNameStillReachesItsObject) {
    HANDLE kept = CreateMutexA(nullptr, FALSE, "Global\\Kept");
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(IsNamedObjectCurrent(kept));
    HANDLE unnamed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // An object without a name cannot be reached by one, so the answer is false.
    EXPECT_FALSE(IsNamedObjectCurrent(unnamed));
    CloseHandle(unnamed);

    // Takes the file away while the handle is open; the handle stays valid but its name leads
    // nowhere.
    std::filesystem::remove_all(state_ / "objects");
    EXPECT_FALSE(IsNamedObjectCurrent(kept));
    HANDLE anew = CreateMutexA(nullptr, FALSE, "Global\\Kept");
    ASSERT_NE(anew, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "made anew";
    // The name exists again but leads to another mutex, so the check has to compare objects and
    // not just look for the name.
    EXPECT_FALSE(IsNamedObjectCurrent(kept));
    CloseHandle(kept);
    EXPECT_TRUE(std::filesystem::exists(state_ / "objects" / "o-Kept")) << "the new one stays";
    EXPECT_TRUE(IsNamedObjectCurrent(anew));

    vorn::test::TempFolder other("vorn-state");
    ::setenv("QUORL_STATE_DIR", other.path().c_str(), 1);
    // The state folder is looked up at the time of the call, so the same handle loses its name
    // here and regains it when the variable is set back.
    EXPECT_FALSE(IsNamedObjectCurrent(anew));
    ::setenv("QUORL_STATE_DIR", state_.c_str(), 1);
    EXPECT_TRUE(IsNamedObjectCurrent(anew));
    CloseHandle(anew);
    // Closing the last handle of the current object removes its file.
    EXPECT_FALSE(std::filesystem::exists(state_ / "objects" / "o-Kept"));
}

TEST_F(NamedObjectsTest, WaitForMultipleObjectsReportsTheSignalledOne) {
    // Both events are manual-reset, so the waits below do not use up their signals.
    HANDLE a = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE b = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE both[] = {a, b};
    // The result carries the index of the signalled handle: 1 for b.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
    // Waiting for all needs both, and a is not set yet.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10), WAIT_TIMEOUT);
    SetEvent(a);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 1000), WAIT_OBJECT_0);
    // An empty list is an error, not a wait that is met at once.
    EXPECT_EQ(WaitForMultipleObjects(0, both, TRUE, 0), WAIT_FAILED);
    CloseHandle(a);
    CloseHandle(b);
}

TEST_F(NamedObjectsTest, AMutexOwnedAfterItsLastHandleClosedIsStillAbandonedByItsDeath) {
    // The holder takes the mutex, closes its handle while owning it, and is then killed.
    Child holder([](int ready) {
        HANDLE m = CreateMutexA(nullptr, TRUE, "CoreTypeStructList");
        // Initial ownership is given only to the creator, so an object that existed already would
        // make the rest meaningless.
        if (m == nullptr || GetLastError() != ERROR_SUCCESS) {
            ::_exit(1);
        }
        Child::signalReady(ready);
        char c;
        (void)!::read(0, &c, 0);
        ::usleep(200000);  // the parent opens it meanwhile
        // The parent's handle keeps the object alive from here on, while this process still owns
        // the mutex without a handle to it.
        CloseHandle(m);
        Child::signalReady(ready);
        ::pause();
    });
    ASSERT_TRUE(holder.ready());
    // Has to happen while the holder sleeps for 200 ms; afterwards the holder closes its handle,
    // and if that were the last one the name would be gone.
    HANDLE m = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "CoreTypeStructList");
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(holder.ready());  // the holder's handle is closed, it still owns the mutex
    // Closing the handle did not release the mutex.
    EXPECT_EQ(WaitForSingleObject(m, 20), WAIT_TIMEOUT);
    holder.kill();
    EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED);
    EXPECT_EQ(ReleaseMutex(m), TRUE);
    CloseHandle(m);
}

TEST_F(NamedObjectsTest, ReleasingThroughAnotherHandleOfTheSameMutexWorks) {
    HANDLE a = CreateMutexA(nullptr, FALSE, "PLEXALIB");
    HANDLE b = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "PLEXALIB");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    // Closing the handle that was waited on neither releases the mutex nor ties the release to
    // that handle.
    CloseHandle(a);  // still owned through the thread
    EXPECT_EQ(ReleaseMutex(b), TRUE);
    // Only another thread can show that the mutex is free, since its owner could take it again
    // anyway.
    std::thread([b] {
        EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
        EXPECT_EQ(ReleaseMutex(b), TRUE);
    }).join();
    CloseHandle(b);
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "PLEXALIB"), nullptr);
}

TEST_F(NamedObjectsTest, AFileSectionMapsTheFileAndOutlivesItsHandle) {
    const std::string path = (state_ / "region.tmp").string();
    {
        std::FILE* f = std::fopen(path.c_str(), "w+");
        ASSERT_NE(f, nullptr);
        // Seeking past the end and writing one byte makes a file of 70001 bytes, with zeros before
        // the 'x'.
        std::fseek(f, 70000, SEEK_SET);
        std::fputc('x', f);
        std::fclose(f);
    }
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Sections over a file can only be unnamed here.
    EXPECT_EQ(CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 0, "named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    // A size of 0 takes the file's own size.
    HANDLE section = CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    ASSERT_NE(section, nullptr);
    CloseHandle(file);
    // The whole file, and no more: a view one byte longer is refused.
    EXPECT_EQ(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 70002), nullptr);
    auto* view = static_cast<char*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    // Neither the file's handle nor the section's is open any more; the view alone keeps the
    // mapping.
    CloseHandle(section);
    // The last byte lies beyond the first 64 KiB, so reading it shows that length 0 mapped the
    // whole file.
    EXPECT_EQ(view[70000], 'x');
    view[5] = 'y';  // shared with the file
    EXPECT_EQ(UnmapViewOfFile(view), TRUE);
    std::FILE* f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 5, SEEK_SET);
    EXPECT_EQ(std::fgetc(f), 'y');
    std::fclose(f);
    // An empty file has nothing to map; a read-only section gives no writable view.
    std::fclose(std::fopen(path.c_str(), "w"));
    // Opening with "w" has just cut the file to zero bytes, so a section that takes its size from
    // the file has no length.
    file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), 1006u);
    CloseHandle(file);
}
