// The launcher with fake Vorn programs: how it waits for the ready marker (in process, with a short
// time-out where silence is tested), and the whole program's refusals and successes as a process;
// its version block and icon group as the program's own resources answer them.
#include <spawn.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "launcher/Launcher.h"
#include "launcher/tests/LauncherTestSupport.h"
#include "platform/win/Handles.h"
#include "platform/win/Resources.h"
#include "platform/win/Toolhelp.h"
#include "platform/win/VersionInfo.h"

// POSIX leaves this declaration to the program. startNamed passes it to posix_spawn, so a child
// inherits QUORL_STATE_DIR as it stands at that moment.
extern char** environ;

namespace vorn::launcher {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// These tests call the launcher's functions inside the test process, so a started Vorn is its
// direct child and must have been reaped by the launcher code itself.
class LaunchProcessTest : public LauncherFixture {};

// The pipe's inode of a process's standard output, and how many of its descriptors refer to it.
int descriptorsOnStandardOutputPipe(pid_t pid) {
    // Linux shows a pipe descriptor as a link reading "pipe:[inode]", and both ends of one pipe
    // show the same text. Comparing link texts therefore also counts a read end that leaked into
    // the process. Descriptor 1 counts itself, so a good result is 1; -1 means that standard
    // output is no pipe or could not be read.
    std::error_code ec;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    const auto out = fs::read_symlink(fds / "1", ec);
    if (ec || out.string().rfind("pipe:", 0) != 0) return -1;
    int count = 0;
    for (const auto& fd : fs::directory_iterator(fds, ec)) {
        if (fs::read_symlink(fd.path(), ec) == out) ++count;
    }
    return count;
}

TEST_F(LaunchProcessTest, TheMarkerIsFoundHoweverTheOutputArrives) {
    // 245 bytes, then the marker across the 255-byte read, padded to one 300-byte write.
    std::string chunk(245, '.');
    // The marker line takes bytes 245 to 263. A read of 255 bytes ends after ten of its
    // characters, "waiting fo", and the next one begins with "r client", so a search within single
    // reads would miss it.
    chunk += "waiting for client\n";
    chunk += std::string(300 - chunk.size(), '.');
    struct Case {
        const char* name;
        std::string body;
    };
    // The noise case writes 10 lines of 13 bytes, 90 of 14 and 100 of 15, which is 2890 bytes
    // before the marker. The marker therefore lies beyond the first eleven reads of 255 bytes.
    const std::vector<Case> cases = {
        {"split over two writes", "printf 'ready soon: waiting for'; sleep 0.3; printf ' client\\n'\n"},
        {"after noise",
         "i=0; while [ $i -lt 200 ]; do echo \"noise line $i\"; i=$((i+1)); done\necho 'waiting for "
         "client'\n"},
        {"inside one 300-byte write", "cat \"$here/chunk\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = state_ / "case";
        // The fake Vorn appends to "started", and an old "vorn.pid" would still be readable, so
        // each case begins with an empty folder.
        fs::remove_all(folder);
        writeFile(folder / "chunk", chunk);
        // With exec, sleep takes the place of the shell and keeps its process id, so the id
        // written from $$ is that of the process still running later.
        fakeVorn(folder, c.body + "exec sleep 600\n");
        auto record = launchProcess({(folder / "Vorn").string(), "-ui"}, false, 60s);
        ASSERT_NE(record.hProcess, nullptr);
        // The script writes its id before it runs the body that prints the marker, so the file is
        // complete once launchProcess has returned.
        const pid_t pid = recordedPid(folder);
        EXPECT_EQ(record.dwProcessId, static_cast<win::DWORD>(pid));
        EXPECT_EQ(fileText(folder / "started"), "-ui\n");
        win::DWORD code = 0;
        EXPECT_TRUE(win::GetExitCodeProcess(record.hProcess, &code));
        EXPECT_EQ(code, win::STILL_ACTIVE) << "Vorn keeps running";
        EXPECT_EQ(descriptorsOnStandardOutputPipe(pid), 1)
            << "it holds the write end as standard output only";

        closeBackgroundProcess(record);
        EXPECT_EQ(record.hProcess, nullptr);
        EXPECT_EQ(record.hThread, nullptr);
        // Signal 0 still succeeds for a process that has ended but was not waited for. A failure
        // thus shows that it was reaped as well as ended.
        EXPECT_EQ(::kill(pid, 0), -1) << "ended and reaped";
    }
}

// The processes started with this test's state folder, this one and those of unknown origin
// included.
int processesOfThisMachine() {
    int count = 0;
    win::HANDLE snapshot = win::CreateToolhelp32Snapshot(win::TH32CS_SNAPPROCESS, 0);
    win::PROCESSENTRY32 entry{};
    // Process32First requires the structure's size to be filled in beforehand.
    entry.dwSize = sizeof entry;
    for (win::BOOL more = win::Process32First(snapshot, &entry); more;
         more = win::Process32Next(snapshot, &entry)) {
        ++count;
    }
    win::CloseHandle(snapshot);
    return count;
}

TEST_F(LaunchProcessTest, OutputThatEndsOrStopsWithoutTheMarkerFails) {
    struct Case {
        const char* name;
        std::string body;
        std::string message;
        bool silent;  // still running when the wait runs out
    };
    // After this prefix comes whatever Vorn wrote. Without output, a reason stands in its place if
    // the output ended, and nothing at all if the wait ran out.
    const std::string failed = "Failed to launch Vorn background process. ";
    // Counted before the first case as the reference for the two silent ones. The case that leaves
    // a sleep running comes last in the table, so it cannot raise the count they compare with it.
    const int before = processesOfThisMachine();
    const std::vector<Case> cases = {
        {"exit after some output", "printf 'Initialization failed\\n'; exit 1\n",
         failed + "Initialization failed\n", false},
        {"exit without output", "exit 1\n", failed + "Vorn ended with exit code 1 and wrote nothing", false},
        {"silence", "exec sleep 600\n", failed, true},
        {"output, then silence", "printf 'starting'; exec sleep 600\n", failed + "starting", true},
        {"closes its output", "exec >&-; exec sleep 600\n",
         failed + "Vorn closed its output and wrote nothing", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = state_ / "case";
        fs::remove_all(folder);
        fakeVorn(folder, c.body);
        const auto begin = Clock::now();
        try {
            launchProcess({(folder / "Vorn").string(), "-ui"}, false, 2s);
            ADD_FAILURE() << "launched";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        // Generous against the 2 s time-out, yet far below the 600 s of the sleeping programs, so
        // waiting for one of those to finish would show up here.
        EXPECT_LT(Clock::now() - begin, 30s);
        const pid_t pid = recordedPid(folder);
        if (c.silent) {
            EXPECT_EQ(processesOfThisMachine(), before)
                << "a Vorn that never reported is ended, nothing is left running";
            // recordedPid answers 0 when no id was written. kill(0, 0) would address the test's
            // own process group and succeed, so the check is made for a real id alone.
            if (pid > 0) {
                EXPECT_EQ(::kill(pid, 0), -1) << "ended and reaped";
            }
        } else if (pid > 0) {
            leftovers_.push_back(pid);  // the launcher leaves a Vorn whose output ended to itself
        }
    }
}

// A Vorn that is given up is asked to end, so that it can stop the driver service it started, and is
// killed only when it does not end in time.
TEST_F(LaunchProcessTest, AVornGivenUpIsAskedToEndBeforeItIsKilled) {
    const fs::path polite = state_ / "polite";
    // The shell waits with the builtin "wait" because a signal interrupts that at once, whereas a
    // trap is held back until a foreground command ends. The trap is set before the marker is
    // printed, so it is in force by the time launchProcess returns.
    fakeVorn(polite,
             "sleep 600 &\ntrap 'kill $!; echo ended > \"$here/ended\"; exit 0' TERM\n"
             "printf 'waiting for client\\n'\nwait $!\n");
    auto started = launchProcess({(polite / "Vorn").string(), "-ui"}, false, 60s);
    ASSERT_GT(recordedPid(polite), 0);
    const auto begin = Clock::now();
    closeBackgroundProcess(started);
    EXPECT_LT(Clock::now() - begin, kEndGrace) << "it ended when asked, without the wait for a kill";
    EXPECT_EQ(started.hProcess, nullptr);
    // Just the TERM trap writes this file, so its presence tells a polite end from a kill.
    EXPECT_EQ(fileText(polite / "ended"), "ended\n");
    EXPECT_EQ(::kill(recordedPid(polite), 0), -1) << "ended and reaped";

    const fs::path deaf = state_ / "deaf";
    // An ignored signal stays ignored across exec, so the sleep that replaces the shell is deaf to
    // TERM too and must be killed.
    fakeVorn(deaf, "trap '' TERM\nprintf 'waiting for client\\n'\nexec sleep 600\n");
    auto record = launchProcess({(deaf / "Vorn").string(), "-ui"}, false, 60s);
    const pid_t pid = recordedPid(deaf);
    ASSERT_GT(pid, 0);
    const auto asked = Clock::now();
    // A short grace replaces the default one, which keeps the test quick while the wait can still
    // be measured.
    closeBackgroundProcess(record, 300ms);
    EXPECT_GE(Clock::now() - asked, 300ms) << "the grace is waited for";
    EXPECT_EQ(record.hProcess, nullptr);
    EXPECT_EQ(::kill(pid, 0), -1) << "killed and reaped";
}

TEST_F(LaunchProcessTest, AProgramThatCannotStartIsReportedWithItsErrorCode) {
    // Written without execute permission, which stops even root from running it. The file exists,
    // so the failure differs from that of a missing program.
    writeFile(state_ / "NotRunnable", "#!/bin/sh\n");
    // The codes are the Win32 ones: 2 for a file that is not found, 5 for access denied.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {state_ / "Missing", "Launching Vorn background process failed. Error details - 2"},
        {state_ / "NotRunnable", "Launching Vorn background process failed. Error details - 5"},
    };
    for (const auto& [program, message] : cases) {
        try {
            launchProcess({program.string(), "-ui"}, false, 5s);
            ADD_FAILURE() << program;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST_F(LaunchProcessTest, TheUserInterfaceGoesToTheOpener) {
    // The blanks, the semicolon and the $(...) would be split up or executed if the path went
    // through a shell. Arriving as one unchanged argument shows that it did not.
    const fs::path page = state_ / "a folder; with $(touch x)" / "UI" / "index.html";
    writeFile(page, "<html></html>\n");
    const auto record = launchProcess({page.string()}, true);
    // A page handed to the opener gives the caller no process to hold, so there is nothing to
    // close afterwards.
    EXPECT_EQ(record.hProcess, nullptr);
    // The fake opener writes its argument count, a bar and the first argument, so "1|" proves that
    // the path was not split. It moves the finished record into place, so opened() cannot read
    // half of it.
    EXPECT_EQ(opened(), "1|" + page.string());

    // A missing page program and one that may not be run are told apart, as for Vorn itself.
    writeFile(state_ / "not runnable", "#!/bin/sh\n");
    const std::vector<std::pair<fs::path, std::string>> openers = {
        {state_ / "no opener", "Launching Vorn UI failed. Error details - 2"},
        {state_ / "not runnable", "Launching Vorn UI failed. Error details - 5"},
    };
    // Each round replaces the fixture's opener in the environment; TearDown unsets the variable,
    // so the change does not reach the next test.
    for (const auto& [opener, message] : openers) {
        ::setenv("QUORL_DOCUMENT_OPENER", opener.c_str(), 1);
        try {
            launchProcess({page.string()}, true);
            ADD_FAILURE() << "opened";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST_F(LaunchProcessTest, TheFolderIsTheLaunchersOwn) {
    const std::string folder = getExeDirectory();
    // Appending an empty path adds the trailing separator: "/a/b" becomes "/a/b/".
    EXPECT_EQ(folder, (fs::canonical("/proc/self/exe").parent_path() / "").string());
    EXPECT_EQ(folder.back(), '/');
}

// A program under another name, started with this test's state folder.
pid_t startNamed(const fs::path& folder, const std::string& name) {
    fs::create_directories(folder);
    // A copy of sleep under the wanted name makes a real process of that name, with no script
    // interpreter in between.
    fs::copy_file("/bin/sleep", folder / name, fs::copy_options::overwrite_existing);
    // posix_spawn takes arguments as mutable char pointers, so both strings are kept in locals
    // that outlive the call.
    std::string path = (folder / name).string(), seconds = "600";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    pid_t pid = -1;
    // The inherited environment carries QUORL_STATE_DIR, which ties the new process to this test's
    // machine.
    EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    // posix_spawn may return while the program is still being loaded: wait for its environment.
    const fs::path environment = "/proc/" + std::to_string(pid) + "/environ";
    EXPECT_TRUE(waitFor([&] { return !fileText(environment).empty(); }, 30s));
    return pid;
}

TEST_F(LaunchProcessTest, VornIsFoundRunningInAnyLetterCase) {
    // The answer is the process id of a running Vorn, and 0 when there is none.
    EXPECT_EQ(isVornRunning(), 0u);
    for (const char* name : {"Vorn", "vorn", "VORN", "vOrN"}) {
        const pid_t pid = startNamed(state_ / "running", name);
        leftovers_.push_back(pid);
        EXPECT_EQ(isVornRunning(), static_cast<win::DWORD>(pid)) << name;
        ::kill(pid, SIGKILL);
        // Each process is reaped before the next one starts; otherwise the next lookup could still
        // answer with the earlier id.
        waitForExit(pid);
    }
    // "Vorn2" begins with the full name, so a comparison of prefixes would wrongly accept it.
    const pid_t other = startNamed(state_ / "running", "Vorn2");
    leftovers_.push_back(other);
    EXPECT_EQ(isVornRunning(), 0u) << "only the exact name counts";
}

// The bytes of one of the program's own resources; empty when there is none.
std::vector<std::uint8_t> programResource(win::WORD type, win::WORD name) {
    // A null name stands for the running program itself, whose own resources are wanted.
    const win::HMODULE self = win::GetModuleHandleW(nullptr);
    const win::HRSRC found = win::FindResourceW(self, win::makeIntResource(name), win::makeIntResource(type));
    if (found == nullptr) return {};
    const auto* data = static_cast<const std::uint8_t*>(win::LockResource(win::LoadResource(self, found)));
    return std::vector<std::uint8_t>(data, data + win::SizeofResource(self, found));
}

// Reads `width` bytes with the lowest first, working down from the highest: the bytes 20 00 (hex)
// give 0, then 0x20, which is 32. An offset beyond the data makes at() throw instead of reading
// on.
std::uint32_t little(const std::vector<std::uint8_t>& bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes.at(at + static_cast<std::size_t>(i));
    return value;
}

// The text of a string of a version block: the UTF-16 value after the key, on a four-byte bound.
std::string versionString(const std::vector<std::uint8_t>& block, const std::u16string& key) {
    std::vector<std::uint8_t> pattern;
    // The key is searched for as UTF-16 bytes, low byte first, with its terminating zero, so it
    // cannot match the beginning of a longer key.
    for (const char16_t c : key + u'\0') {
        pattern.push_back(static_cast<std::uint8_t>(c));
        pattern.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    const auto at = std::search(block.begin(), block.end(), pattern.begin(), pattern.end());
    // A missing key answers with its own name, so the failed comparison says which string was
    // absent.
    if (at == block.end()) return "(no " + std::string(key.begin(), key.end()) + ")";
    std::string text;
    // The start is rounded up to a multiple of four. "FileVersion" with its zero takes 24 bytes,
    // so a key found at 98 ends at 122 and its value begins at 124. The loop then takes two-byte
    // units up to the terminating zero; narrowing each to a char suits the ASCII texts expected
    // here.
    for (std::size_t i =
             (static_cast<std::size_t>(at - block.begin()) + pattern.size() + 3) & ~std::size_t{3};
         little(block, i, 2) != 0; i += 2)
        text += static_cast<char>(little(block, i, 2));
    return text;
}

TEST(LauncherResourcesTest, TheVersionBlockAndTheIconGroup) {
    // The resources are registered at run time, so this call comes before the first lookup.
    registerLauncherResources();
    const auto block = programResource(win::RT_VERSION_ID, 1);
    ASSERT_FALSE(block.empty()) << "no version block";
    void* value = nullptr;
    win::UINT length = 0;
    // The path "\" asks for the fixed part of the block. The pointer it gives leads into `block`,
    // so that vector must stay alive and unchanged until the copy below.
    ASSERT_TRUE(win::VerQueryValueW(block.data(), L"\\", &value, &length));
    win::VS_FIXEDFILEINFO fixed{};
    std::memcpy(&fixed, value, sizeof fixed);
    // Each word pair holds two parts, the higher one first: 0x00020001 is 2 and 1, and 1002 << 16
    // is 1002 and 0. The numeric version is thus 2.1.1002.0, while the strings below spell it
    // 02.01.1002.
    EXPECT_EQ(fixed.dwFileVersionMS, 0x00020001u);
    EXPECT_EQ(fixed.dwFileVersionLS, 1002u << 16);
    EXPECT_EQ(fixed.dwProductVersionMS, 0x00020001u);
    EXPECT_EQ(fixed.dwProductVersionLS, 1002u << 16);
    const std::pair<std::u16string, std::string> strings[] = {
        {u"FileVersion", "02.01.1002"},
        {u"ProductVersion", "02.01.1002"},
        {u"FileDescription", "Quorl(R) VornStudio"},
        {u"InternalName", "Quorl(R)VornStudio"},
        {u"ProductName", "Quorl(R)VornStudio"},
        {u"OriginalFilename", "Quorl(R)VornStudio.exe"},
    };
    for (const auto& [key, text] : strings) EXPECT_EQ(versionString(block, key), text);

    // Group 101: nine 32-bit images, each an icon resource of its own whose header agrees.
    const auto group = programResource(win::RT_GROUP_ICON_ID, 101);
    // A group has a header of 6 bytes and then 14 bytes for each image: 6 + 9 * 14 = 132. The test
    // stops here on any other size, because the loop indexes the entries directly.
    ASSERT_EQ(group.size(), 6u + 9 * 14) << "no icon group of nine";
    EXPECT_EQ(little(group, 0, 2), 0u);
    EXPECT_EQ(little(group, 2, 2), 1u) << "icons, not cursors";
    EXPECT_EQ(little(group, 4, 2), 9u);
    std::vector<std::uint32_t> sizes;
    for (std::size_t i = 0; i < 9; ++i) {
        const std::size_t entry = 6 + i * 14;
        // The edge is stored in one byte, which ends at 255, so 0 stands for 256.
        const std::uint32_t edge = group[entry] == 0 ? 256 : group[entry];
        sizes.push_back(edge);
        EXPECT_EQ(group[entry + 1], group[entry]) << "square";
        EXPECT_EQ(little(group, entry + 4, 2), 1u) << "planes";
        EXPECT_EQ(little(group, entry + 6, 2), 32u) << "bits per pixel";
        // Offset 12 of an entry holds the id of the icon resource with the image, and offset 8 the
        // length that resource must have.
        const auto image =
            programResource(win::RT_ICON_ID, static_cast<win::WORD>(little(group, entry + 12, 2)));
        ASSERT_EQ(image.size(), little(group, entry + 8, 4)) << edge;
        // The mask has one bit per pixel, with rows padded to four bytes. For an edge of 24, (24 +
        // 31) / 32 is 1, so a row takes 4 bytes and the mask 96.
        const std::uint32_t mask = (edge + 31) / 32 * 4 * edge;
        // Header, colours and mask must fill the image exactly: 40 + 2304 + 96 = 2440 bytes for an
        // edge of 24. The test stops on a mismatch, so the unchecked indexing of the alpha bytes
        // below stays inside the data.
        ASSERT_EQ(image.size(), 40 + edge * edge * 4 + mask) << edge;
        EXPECT_EQ(little(image, 4, 4), edge);
        // The header's height counts both bitmaps stacked, so an image with an edge of 16 states
        // 32.
        EXPECT_EQ(little(image, 8, 4), 2 * edge) << "colour and mask";
        EXPECT_EQ(little(image, 14, 2), 32u);
        // Transparent in the corner, opaque in the middle.
        const auto alpha = [&](std::uint32_t x, std::uint32_t y) {
            // Pixels follow the 40-byte header with four bytes each, alpha last. For an edge of 16
            // the middle pixel (8, 8) has its alpha at 40 + 136 * 4 + 3 = 587. Rows are stored
            // from the bottom up, so (0, 0) is the lower left corner.
            return image[40 + (y * edge + x) * 4 + 3];
        };
        EXPECT_EQ(alpha(0, 0), 0) << edge;
        EXPECT_EQ(alpha(edge / 2, edge / 2), 255) << edge;
    }
    // The order counts as well as the set: the group must list its images from the smallest to the
    // largest.
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 24, 32, 48, 64, 72, 96, 128, 256}));
}

// These tests run an installed copy of the launcher as a separate process. When it exits, the Vorn
// it leaves is adopted by the test process, which the fixture has made a subreaper.
class LauncherProgramTest : public LauncherFixture {};

TEST_F(LauncherProgramTest, StartsVornOpensThePageAndLeavesVornRunning) {
    const fs::path folder = installation("a folder; with spaces $(touch x)");
    fakeVorn(folder, "printf 'waiting for client\\n'\nexec sleep 600\n");
    const auto run = runLauncher(folder);
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_EQ(run.standardError, "");
    EXPECT_EQ(fileText(folder / "started"), "-ui\n");
    EXPECT_EQ(opened(), "1|" + (folder / "UI" / "index.html").string());
    // runningChild rests on waitpid, which works here because the orphaned Vorn has become a child
    // of the test.
    EXPECT_TRUE(runningChild(recordedPid(folder))) << "Vorn goes on serving after the launcher has ended";
    EXPECT_FALSE(fs::exists(folder / "x"));
}

TEST_F(LauncherProgramTest, VornWritingOnAfterTheMarkerIsNotBlockedOnceTheLauncherHasGone) {
    const fs::path folder = installation("install");
    // Ignoring SIGPIPE is inherited by head, so a write without a reader makes it fail with a
    // status instead of being killed. One mebibyte is more than a Linux pipe holds by default, so
    // a read end kept open but not drained would block it for good.
    fakeVorn(folder,
             "trap '' PIPE\nprintf 'waiting for client\\n'\nhead -c 1048576 /dev/zero\n"
             "echo $? > \"$here/finished.tmp\"; mv \"$here/finished.tmp\" \"$here/finished\"\n");
    const auto run = runLauncher(folder);
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    // It may have finished (and been reaped by the launcher) before the launcher ended.
    ASSERT_TRUE(waitFor([&] { return fs::exists(folder / "finished"); }, 60s))
        << "Vorn blocked on its output";
    // The file holds the exit status of head. Zero would mean that someone had still taken in the
    // whole mebibyte.
    EXPECT_NE(fileText(folder / "finished"), "0\n") << "its writes failed: nobody holds the read end";
}

TEST_F(LauncherProgramTest, RefusalsShowTheirMessageAndStartNothing) {
    struct Case {
        const char* name;
        bool page;
        bool vorn;
        std::string message;
    };
    // The last case fixes the order of the checks: with both files missing, it is the page that is
    // reported.
    const std::vector<Case> cases = {
        {"page missing", false, true, "Vorn UI not found!"},
        {"Vorn missing", true, false, "Vorn executable not found!"},
        {"both missing", false, false, "Vorn UI not found!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = installation(c.name, c.page);
        if (c.vorn) fakeVorn(folder, "printf 'waiting for client\\n'\nexec sleep 600\n");
        const auto run = runLauncher(folder);
        EXPECT_EQ(run.exitCode, 255);
        EXPECT_EQ(run.standardError, std::string(kCaption) + ": " + c.message + "\n");
        // The fake Vorn writes this file before its body runs, so its absence shows that Vorn was
        // not started.
        EXPECT_FALSE(fs::exists(folder / "started"));
    }
}

TEST_F(LauncherProgramTest, WithoutAdministratorRightsNothingIsStarted) {
    const fs::path folder = installation("install");
    fakeVorn(folder, "printf 'waiting for client\\n'\nexec sleep 600\n");
    // Open to the unprivileged user, so that a wrongly started Vorn could record itself.
    fs::permissions(state_, fs::perms::all);
    fs::permissions(folder, fs::perms::all);
    // runLauncher gives up groups, group id and user id in the child, which needs a test process
    // running as root; otherwise the child ends with 126.
    const auto run = runLauncher(folder, 65534);
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_EQ(run.standardError,
              "Quorl(R)VornStudio: Please run application with administrator privileges\n");
    EXPECT_FALSE(fs::exists(folder / "started"));
}

TEST_F(LauncherProgramTest, ARunningVornOfThisMachineIsRefused) {
    struct Case {
        const char* name;
        bool sameStateFolder;
        bool refused;
    };
    // The third case has the exact name but belongs to another state folder, so it must not stand
    // in the launcher's way.
    const std::vector<Case> cases = {{"vorn", true, true}, {"VORN", true, true}, {"Vorn", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder =
            installation(std::string("install-") + c.name + (c.sameStateFolder ? "" : "-other"));
        fakeVorn(folder, "printf 'waiting for client\\n'\nexec sleep 600\n");
        // The other folder is in the environment just while the process is started. startNamed
        // returns after the child has its own environment, so restoring the variable afterwards
        // does not change what the child carries.
        if (!c.sameStateFolder) ::setenv("QUORL_STATE_DIR", (state_ / "another machine").c_str(), 1);
        const pid_t running = startNamed(state_ / "running", c.name);
        ::setenv("QUORL_STATE_DIR", state_.c_str(), 1);
        leftovers_.push_back(running);

        const auto run = runLauncher(folder);
        if (c.refused) {
            EXPECT_EQ(run.exitCode, 255);
            EXPECT_EQ(run.standardError, "Quorl(R)VornStudio: Vorn application is already running!\n");
            EXPECT_FALSE(fs::exists(folder / "started"));
        } else {
            EXPECT_EQ(run.exitCode, 0) << run.standardError;
            EXPECT_EQ(fileText(folder / "started"), "-ui\n");
        }
        ::kill(running, SIGKILL);
        // Both processes must be gone before the next round, or a survivor would have that
        // launcher refused. Their ids remain in leftovers_, where TearDown's waitpid fails at once
        // for a reaped process and ends the wait.
        waitForExit(running);
        // After a refusal no id was recorded, recordedPid answers 0 and there is nothing to end.
        if (const pid_t vorn = recordedPid(folder)) {
            ::kill(vorn, SIGKILL);
            waitForExit(vorn);
        }
    }
}

TEST_F(LauncherProgramTest, AVornThatEndsBeforeTheMarkerIsReported) {
    const fs::path folder = installation("install");
    // The two streams take different ways: standard error passes straight through, while the text
    // on standard output, even without a line end, is collected for the launcher's message.
    fakeVorn(folder, "printf 'Initialization failed\\n' >&2; printf 'partial'; exit 1\n");
    const auto run = runLauncher(folder);
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_EQ(
        run.standardError,
        "Initialization failed\nQuorl(R)VornStudio: Failed to launch Vorn background process. partial\n")
        << "Vorn's standard error is the launcher's";
}

// The opener is started and left to itself: what it makes of the page, its exit status included,
// is the desktop's business, and Vorn goes on serving.
TEST_F(LauncherProgramTest, AnOpenerThatStartsButFailsLeavesVornServing) {
    const fs::path folder = installation("install");
    fakeVorn(folder, "printf 'waiting for client\\n'\nexec sleep 600\n");
    const fs::path failing = state_ / "failing opener";
    // The opener records its argument before it exits with 3, so the test can tell an opener that
    // failed from one that was not run.
    writeFile(failing,
              "#!/bin/sh\necho \"$1\" > \"$(dirname \"$0\")/tried.tmp\"\n"
              "mv \"$(dirname \"$0\")/tried.tmp\" \"$(dirname \"$0\")/tried\"\nexit 3\n",
              true);
    ::setenv("QUORL_DOCUMENT_OPENER", failing.c_str(), 1);
    const auto run = runLauncher(folder);
    EXPECT_EQ(run.exitCode, 0) << run.standardError;
    EXPECT_EQ(run.standardError, "");
    // The launcher does not wait for the opener, so the record may appear after the launcher has
    // ended.
    ASSERT_TRUE(waitFor([&] { return fs::exists(state_ / "tried"); })) << "the opener never ran";
    EXPECT_EQ(fileText(state_ / "tried"), (folder / "UI" / "index.html").string() + "\n");
    EXPECT_TRUE(runningChild(recordedPid(folder))) << "Vorn goes on serving";
}

TEST_F(LauncherProgramTest, WhenTheOpenerCannotBeStartedTheStartedVornIsEnded) {
    const fs::path folder = installation("install");
    // Vorn reports ready first, so the launcher gets as far as the opener and then has a running
    // process to take back. The trap leaves a trace if TERM is what ends it.
    fakeVorn(folder,
             "sleep 600 &\ntrap 'kill $!; echo ended > \"$here/ended\"; exit 0' TERM\n"
             "printf 'waiting for client\\n'\nwait $!\n");
    ::setenv("QUORL_DOCUMENT_OPENER", (state_ / "no opener").c_str(), 1);
    const auto run = runLauncher(folder);
    EXPECT_EQ(run.exitCode, 255);
    EXPECT_EQ(run.standardError, "Quorl(R)VornStudio: Launching Vorn UI failed. Error details - 2\n");
    EXPECT_EQ(fileText(folder / "started"), "-ui\n");
    const pid_t pid = recordedPid(folder);
    ASSERT_GT(pid, 0);
    // Had the launcher ended Vorn without waiting for it, the test process would have inherited it
    // unreaped and this signal would succeed.
    EXPECT_EQ(::kill(pid, 0), -1) << "the launcher ended and reaped it";
    EXPECT_EQ(fileText(folder / "ended"), "ended\n") << "asked to end, not killed";
}

}  // namespace
}  // namespace vorn::launcher
