/*
 * Exercises the life of a database file through real files in a temporary folder: opening replaces
 * what was there, closing removes it, and one holder at a time may use it. The holder is tried
 * both within one process and in a forked child that is killed. Failures are expected as
 * std::runtime_error, and after a failed or killed holder the same path must open again.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "engine/VornDatabase.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

TEST(VornDatabase, AStaleFileIsReplacedAndTheFileIsGoneAfterClose) {
    TempFolder folder("vorn-db");
    const fs::path file = folder.path() / "Vorn.db";
    // Plain text has no SQLite header, so the CREATE TABLE below can succeed only if this content
    // was replaced. A non-null connection alone would not show that, because SQLite reads the file
    // lazily.
    std::ofstream(file) << "left over by an earlier run";
    {
        VornDatabase database(file);
        ASSERT_NE(database.connection(), nullptr);
        EXPECT_EQ(
            sqlite3_exec(database.connection(), "CREATE TABLE t (a INTEGER)", nullptr, nullptr, nullptr),
            SQLITE_OK);
        EXPECT_TRUE(fs::exists(file));
    }
    EXPECT_FALSE(fs::exists(file));
}

TEST(VornDatabase, ASecondUserOfTheFolderFailsWhileTheFirstWorks) {
    TempFolder folder("vorn-db");
    const fs::path file = folder.path() / "Vorn.db";
    VornDatabase first(file);
    try {
        VornDatabase second(file);
        FAIL() << "the second database opened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Can't open Database error: Vorn.db is in use by another Vorn process");
    }
    // The first one's file is untouched and still usable.
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(sqlite3_exec(first.connection(), "CREATE TABLE t (a INTEGER)", nullptr, nullptr, nullptr),
              SQLITE_OK);
}

TEST(VornDatabase, AKilledHolderLeavesNothingThatBlocksTheNextRun) {
    TempFolder folder("vorn-db");
    const fs::path file = folder.path() / "Vorn.db";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        try {
            VornDatabase held(file);
            const char byte = 1;
            (void)!::write(ready[1], &byte, 1);
            // The child never leaves this scope, so the destructor of held does not run and
            // SIGKILL ends it without any cleanup.
            for (;;) ::pause();
        } catch (...) {
            ::_exit(2);
        }
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child holds the database. If its constructor threw, the child exits, the
    // last write end closes and read returns 0, failing here instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_THROW(VornDatabase{file}, std::runtime_error);
    ::kill(child, SIGKILL);
    // kill only sends the signal; waiting makes sure the child has ended before the next open.
    int status = 0;
    ::waitpid(child, &status, 0);
    VornDatabase next(file);
    EXPECT_NE(next.connection(), nullptr);
}

TEST(VornDatabase, AnUnopenableFileFailsWithTheDatabaseText) {
    TempFolder folder("vorn-db");
    const fs::path file = folder.path() / "Vorn.db";
    // A folder where the file should be cannot be removed as a file nor opened as a database.
    fs::create_directory(file);
    // The entry inside matters: std::filesystem::remove deletes an empty folder but fails on a
    // filled one.
    fs::create_directory(file / "inside");
    try {
        VornDatabase database(file);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Can't open Database error: ")) << e.what();
    }
    // The lock was given back: once the path is usable a database opens.
    fs::remove_all(file);
    VornDatabase database(file);
    EXPECT_NE(database.connection(), nullptr);
}

}  // namespace
}  // namespace vorn
