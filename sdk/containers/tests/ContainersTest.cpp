// The containers' front end: creation, dispatch by kind, the statuses of null handles and empty
// entries, and the named lock shared by containers of one name, also across processes and past
// a holder that dies.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "sdk/containers/Containers.h"
#include "testing/TempFolder.h"

namespace {

// The key comes first so that the built-in int32 comparator, which is handed the item's address,
// reads it directly.
struct Item {
    std::int32_t key;
    char tag;
};

// Starts from zeroed parameters, so the position function is null and its flag 0, and a null
// comparator is left for InitContainer to fill in. Copying one byte less than the field holds
// keeps the final zero, so the name is always terminated.
ContainerParams params(const char* name, std::uint32_t kind, std::uint32_t keyType = CONTAINER_KEY_INT32,
                       ContainerCompareFn compare = nullptr) {
    ContainerParams p{};
    std::strncpy(p.name, name, sizeof(p.name) - 1);
    p.kind = kind;
    p.keyType = keyType;
    p.compare = compare;
    return p;
}

// Reads through the front end, unlike a direct back-end call, and stops at the first status other
// than success, so an empty container gives an empty string.
std::string tags(ContainerHandle_t* handle) {
    std::string out;
    void* item = nullptr;
    for (std::int32_t i = 0; RetrieveFromIndex(handle, &item, i) == HALDEN_SUCCESS; ++i) {
        out += static_cast<Item*>(item)->tag;
    }
    return out;
}

TEST(Containers, NullHandleAnswers4) {
    Item a{1, 'a'};
    void* out = nullptr;
    EXPECT_EQ(Insert(nullptr, &a), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(InsertAtIndex(nullptr, &a, 0), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(RetrieveFromIndex(nullptr, &out, 0), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(RetrieveFromEnd(nullptr, &out), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(DeleteAtIndex(nullptr, 0), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(DeleteByData(nullptr, &a), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(Push(nullptr, &a), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(Pop(nullptr, &out), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(UpdateNode(nullptr, &a, &a), HALDEN_NULL_OR_EMPTY);
    EXPECT_EQ(UnInitContainer(nullptr), HALDEN_NULL_OR_EMPTY);
    // The null here is the place for the answer and not a handle, but it is reported with the same
    // status.
    EXPECT_EQ(GetContainerLibVersion(nullptr), HALDEN_NULL_OR_EMPTY);
}

// A flag says whether the kind offers the operation. Where it doesn't, the front end must answer
// HALDEN_FAILURE; where it does, any other status passes, since the test is about dispatch and not
// about the result.
TEST(Containers, OperationsAKindLacksAnswer5) {
    struct Case {
        std::uint32_t kind;
        bool insertAtIndex, push, pop, deleteAtIndex;
    };
    const Case cases[] = {
        {CONTAINER_LIST, true, true, true, true},
        {CONTAINER_SORTED_LIST, false, true, true, true},
        {CONTAINER_RB_TREE, false, false, false, false},
        {CONTAINER_AVL_TREE, false, false, false, false},
    };
    for (const Case& c : cases) {
        ContainerParams p = params("OperationsAKindLacks", c.kind);
        ContainerHandle_t* handle = nullptr;
        ASSERT_EQ(InitContainer(&p, &handle, 0), HALDEN_SUCCESS);
        Item a{1, 'a'}, b{2, 'b'};
        void* out = nullptr;
        // The item inserted first matters: popping an empty list also answers HALDEN_FAILURE and
        // would look like a missing operation. On the sorted list the steps go a, then ab after
        // the push, a after the pop, and empty after the deletion.
        ASSERT_EQ(Insert(handle, &a), HALDEN_SUCCESS) << c.kind;
        EXPECT_EQ(InsertAtIndex(handle, &b, 0) == HALDEN_FAILURE, !c.insertAtIndex) << c.kind;
        EXPECT_EQ(Push(handle, &b) == HALDEN_FAILURE, !c.push) << c.kind;
        EXPECT_EQ(Pop(handle, &out) == HALDEN_FAILURE, !c.pop) << c.kind;
        EXPECT_EQ(DeleteAtIndex(handle, 0) == HALDEN_FAILURE, !c.deleteAtIndex) << c.kind;
        EXPECT_EQ(UnInitContainer(handle), HALDEN_SUCCESS);
    }
}

// Values out of range are turned down by the front end as HALDEN_INVALID_ARGUMENT. When the values
// are in range but the back end's init refuses them, the caller sees HALDEN_FAILURE, not the
// HALDEN_NULL_OR_EMPTY that the back end itself returned.
TEST(Containers, InitRefusals) {
    struct Case {
        const char* what;
        ContainerParams params;
        HaldenStatus expected;
    };
    ContainerParams customPositionWithout = params("x", CONTAINER_SORTED_LIST);
    customPositionWithout.customPosition = 1;
    ContainerParams badFlag = params("x", CONTAINER_LIST);
    badFlag.customPosition = 2;
    const Case cases[] = {
        {"sorted list, key type 4, no compare", params("x", CONTAINER_SORTED_LIST, CONTAINER_KEY_CUSTOM),
         HALDEN_FAILURE},
        {"red-black tree, key type 4, no compare", params("x", CONTAINER_RB_TREE, CONTAINER_KEY_CUSTOM),
         HALDEN_FAILURE},
        {"AVL tree, key type 4, no compare", params("x", CONTAINER_AVL_TREE, CONTAINER_KEY_CUSTOM),
         HALDEN_FAILURE},
        {"sorted list, custom position, no position function", customPositionWithout, HALDEN_FAILURE},
        {"kind outside 0 to 3", params("x", 4), HALDEN_INVALID_ARGUMENT},
        {"key type above 4", params("x", CONTAINER_LIST, 5), HALDEN_INVALID_ARGUMENT},
        {"custom-position flag above 1", badFlag, HALDEN_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        // Works on a copy because InitContainer writes into the parameters it is given, and the
        // table is const.
        ContainerParams p = c.params;
        // A marker that is compared but never dereferenced. Starting from null couldn't tell a
        // handle left alone from one that was set to null.
        auto* const untouched = reinterpret_cast<ContainerHandle_t*>(0x1234);
        ContainerHandle_t* handle = untouched;
        EXPECT_EQ(InitContainer(&p, &handle, 0), c.expected) << c.what;
        EXPECT_EQ(handle, untouched) << c.what << ": no handle is stored";
    }
    ContainerHandle_t* handle = nullptr;
    EXPECT_EQ(InitContainer(nullptr, &handle, 0), HALDEN_NULL_OR_EMPTY);
}

TEST(Containers, InitFillsInTheBuiltInFunctions) {
    // Neither comparator nor position function is given, so both must come from InitContainer,
    // chosen by the key type. With string keys the item pointer is the text itself; there is no
    // struct around it.
    ContainerParams p = params("FillsIn", CONTAINER_SORTED_LIST, CONTAINER_KEY_STRING);
    ContainerHandle_t* handle = nullptr;
    ASSERT_EQ(InitContainer(&p, &handle, 0), HALDEN_SUCCESS);
    EXPECT_NE(p.compare, nullptr) << "the parameters themselves receive the comparator";
    EXPECT_NE(p.position, nullptr);
    EXPECT_STREQ(handle->name, "FillsIn");
    char pear[] = "pear", apple[] = "apple", fig[] = "fig";
    for (char* text : {pear, apple, fig}) {
        ASSERT_EQ(Insert(handle, text), HALDEN_SUCCESS);
    }
    void* out = nullptr;
    ASSERT_EQ(RetrieveFromIndex(handle, &out, 0), HALDEN_SUCCESS);
    EXPECT_STREQ(static_cast<char*>(out), "apple");
    ASSERT_EQ(RetrieveFromEnd(handle, &out), HALDEN_SUCCESS);
    EXPECT_STREQ(static_cast<char*>(out), "pear");
    EXPECT_EQ(UnInitContainer(handle), HALDEN_SUCCESS);

    // A name filling the whole field is kept to 127 characters.
    ContainerParams full{};
    // Fills the field to its last byte, leaving no terminating zero, so init has to cut the name
    // itself before strlen can be used on it.
    std::memset(full.name, 'n', sizeof(full.name));
    full.kind = CONTAINER_LIST;
    ASSERT_EQ(InitContainer(&full, &handle, 0), HALDEN_SUCCESS);
    EXPECT_EQ(std::strlen(handle->name), 127u);
    EXPECT_EQ(UnInitContainer(handle), HALDEN_SUCCESS);
}

// The keys 3, 1, 2 are out of order on purpose: reading back ABC shows that a plain list keeps the
// order of insertion. The items live on the stack, so uninit may release its nodes but must never
// free what they point to.
TEST(Containers, PlainListInsertAppendsAndUninitKeepsItems) {
    ContainerParams p = params("PlainList", CONTAINER_LIST);
    ContainerHandle_t* handle = nullptr;
    ASSERT_EQ(InitContainer(&p, &handle, 0), HALDEN_SUCCESS);
    Item a{3, 'A'}, b{1, 'B'}, c{2, 'C'};
    for (Item* item : {&a, &b, &c}) {
        ASSERT_EQ(Insert(handle, item), HALDEN_SUCCESS);
    }
    EXPECT_EQ(tags(handle), "ABC");
    void* out = nullptr;
    EXPECT_EQ(RetrieveFromIndex(handle, &out, 3), HALDEN_FAILURE);
    EXPECT_EQ(UnInitContainer(handle), HALDEN_SUCCESS) << "items still held";
    EXPECT_EQ(a.tag, 'A') << "the items stay with the caller";
}

TEST(Containers, LibVersion) {
    ContainerParams p = params("Version", CONTAINER_LIST);
    ContainerHandle_t* handle = nullptr;
    ASSERT_EQ(InitContainer(&p, &handle, 0), HALDEN_SUCCESS);
    LibVersion version{};
    ASSERT_EQ(GetContainerLibVersion(&version), HALDEN_SUCCESS);
    // The expected value is the library's own constant, so a new version number needs no change
    // here.
    EXPECT_EQ(std::memcmp(&version, &kSdkLibVersion, sizeof(version)), 0);
    EXPECT_EQ(UnInitContainer(handle), HALDEN_SUCCESS);
}

// A custom position function runs under the container's lock and may use the container.
std::int32_t positionAtEnd(ContainerHandle_t* handle, const void*) {
    // Counts by asking for index after index, so the result is the position just behind the last
    // item. Each call enters the container again while the insert that asked still holds the lock,
    // so the same thread must be able to take that lock twice.
    std::int32_t count = 0;
    void* item = nullptr;
    while (RetrieveFromIndex(handle, &item, count) == HALDEN_SUCCESS) {
        ++count;
    }
    return count;
}

// By key, B with 1 would go before A with 3. The function answers 0 for the first insert and 1 for
// the second, so B is placed at the end.
TEST(Containers, CustomPositionMayUseTheContainer) {
    ContainerParams p = params("CustomPosition", CONTAINER_SORTED_LIST);
    p.customPosition = 1;
    p.position = positionAtEnd;
    ContainerHandle_t* handle = nullptr;
    ASSERT_EQ(InitContainer(&p, &handle, 0), HALDEN_SUCCESS);
    Item a{3, 'A'}, b{1, 'B'};
    ASSERT_EQ(Insert(handle, &a), HALDEN_SUCCESS);
    ASSERT_EQ(Insert(handle, &b), HALDEN_SUCCESS);
    EXPECT_EQ(tags(handle), "AB") << "the caller's position function decides";
    EXPECT_EQ(UnInitContainer(handle), HALDEN_SUCCESS);
}

// Two containers of one name share one lock: an operation on one waits while the other's runs.
std::atomic<bool> gInsideCompare{false};
// Both flags go from false to true once and aren't reset, so another test that wants slowCompare
// to block has to clear them first.
std::atomic<bool> gReleaseCompare{false};
std::int32_t slowCompare(const void* a, const void* b) {
    gInsideCompare = true;
    while (!gReleaseCompare) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return static_cast<const Item*>(a)->key - static_cast<const Item*>(b)->key;
}

TEST(Containers, ContainersOfOneNameShareTheirLock) {
    ContainerParams slow = params("SharedLock", CONTAINER_LIST, CONTAINER_KEY_CUSTOM, slowCompare);
    ContainerParams other = params("SharedLock", CONTAINER_LIST);
    ContainerHandle_t* first = nullptr;
    ContainerHandle_t* second = nullptr;
    ASSERT_EQ(InitContainer(&slow, &first, 0), HALDEN_SUCCESS);
    ASSERT_EQ(InitContainer(&other, &second, 0), HALDEN_SUCCESS);
    Item a{1, 'a'}, b{2, 'b'};
    // A plain list appends without comparing. If this insert called slowCompare, the test thread
    // would wait for a release that only it can give.
    ASSERT_EQ(Insert(first, &a), HALDEN_SUCCESS);

    auto holder = std::async(std::launch::async, [&] { return DeleteByData(first, &a); });
    // Waits until the comparator is running, which proves that the holder has the lock. Started
    // earlier, the second container's insert might take the lock first and finish at once.
    while (!gInsideCompare) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto waiter = std::async(std::launch::async, [&] { return Insert(second, &b); });
    // EXPECT and not ASSERT, because the release below must run in any case: a future from
    // std::async waits for its thread on destruction, and the holder's thread ends only after the
    // release.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the second container waits for the shared lock";
    gReleaseCompare = true;
    EXPECT_EQ(holder.get(), HALDEN_SUCCESS);
    EXPECT_EQ(waiter.get(), HALDEN_SUCCESS);
    // Only the lock is shared by name. Each container keeps its own items, so deleting from the
    // first leaves b in the second.
    EXPECT_EQ(tags(second), "b");
    EXPECT_EQ(tags(first), "");
    EXPECT_EQ(UnInitContainer(first), HALDEN_SUCCESS);
    EXPECT_EQ(UnInitContainer(second), HALDEN_SUCCESS);
}

// A process that dies while it holds a container's lock leaves the lock to the next waiter.
std::int32_t dieWhileLocked(const void*, const void*) {
    ::raise(SIGKILL);
    // Never reached, since SIGKILL can't be caught or ignored; it is here for the return type.
    return 0;
}

// The child takes the lock and is killed while comparing; the parent then has to get the same lock
// by name. The pipe tells the parent that the child's setup worked, and waitpid that the child is
// gone.
TEST(Containers, LockSurvivesAHolderThatDies) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ContainerParams p = params("DiesHolding", CONTAINER_LIST, CONTAINER_KEY_CUSTOM, dieWhileLocked);
        ContainerHandle_t* handle = nullptr;
        Item a{1, 'a'};
        // The child leaves through _exit on every path, so it never returns into the test runner.
        // Codes 2 and 3 mean an ordinary exit, which the parent's check for death by SIGKILL
        // rejects.
        if (InitContainer(&p, &handle, 0) != HALDEN_SUCCESS || Insert(handle, &a) != HALDEN_SUCCESS) {
            ::_exit(2);
        }
        const char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        DeleteByData(handle, &a);  // the compare function kills the process inside the lock
        ::_exit(3);
    }
    ::close(ready[1]);
    char byte = 0;
    // If the child fails before it writes, the read returns 0 and the test stops here. That works
    // only because the parent closed its own write end first; otherwise the read would never see
    // the end of the pipe.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child died holding the lock";

    ContainerParams p = params("DiesHolding", CONTAINER_LIST);
    ContainerHandle_t* handle = nullptr;
    ASSERT_EQ(InitContainer(&p, &handle, 0), HALDEN_SUCCESS);
    Item b{2, 'b'};
    // Runs on another thread so that the wait can have a limit: a lock that isn't passed on shows
    // as a timeout after 30 seconds.
    auto insert = std::async(std::launch::async, [&] { return Insert(handle, &b); });
    ASSERT_EQ(insert.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the lock was handed over";
    EXPECT_EQ(insert.get(), HALDEN_SUCCESS);
    EXPECT_EQ(Insert(handle, &b), HALDEN_SUCCESS) << "and released again";
    // The same item is held twice, which a plain list allows. The child's item doesn't appear, as
    // only the lock crosses between processes.
    EXPECT_EQ(tags(handle), "bb");
    EXPECT_EQ(UnInitContainer(handle), HALDEN_SUCCESS);
}

}  // namespace

// The variable exists so that the registration runs before main. GoogleTest takes ownership of the
// environment, sets it up before the first test and deletes it itself, so nothing here may free
// it.
static auto* const gStateFolder = ::testing::AddGlobalTestEnvironment(new vorn::test::StateFolderEnvironment);
