// What a windowed program uses of the platform: opening a document, message boxes on standard
// error, the standard handles, bounded pipe waits, and process snapshots scoped to the state folder.
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "WinTestSupport.h"
#include "platform/win/Console.h"
#include "platform/win/Files.h"
#include "platform/win/MessageBox.h"
#include "platform/win/PipeWait.h"
#include "platform/win/Processes.h"
#include "platform/win/Shell.h"
#include "platform/win/Toolhelp.h"

// POSIX leaves the declaration of environ to the program. startSleeper walks it up to its null end
// to build a child's environment.
extern char** environ;

using namespace vorn::win;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, just as an empty file does. startSleeper's
// wait loop relies on this, and open() would report a missing record as "".
std::string fileText(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeProgram(const fs::path& file, const std::string& body) {
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is made executable. Linux refuses to start a program that is still open for
    // writing.
    std::ofstream(file) << "#!/bin/sh\n" << body;
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// Restores an environment variable at the end of a test.
class SavedVariable {
  public:
    explicit SavedVariable(const char* name) : name_(name) {
        // The value is copied because a later setenv of the same name may invalidate the pointer
        // getenv returned. had_ tells a variable set to an empty string from one that was not set,
        // which the destructor has to remove rather than set.
        if (const char* v = std::getenv(name)) value_ = v, had_ = true;
    }
    ~SavedVariable() {
        if (had_) {
            ::setenv(name_, value_.c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    // The pointer is kept without a copy, so the name must outlive the object; the fixture passes
    // string literals.
    const char* name_;
    std::string value_;
    bool had_ = false;
};

// Fixture whose open() runs a real ShellExecuteExA against a fake opener script. The script leaves
// its argument count and first argument in a file of the state folder, so a test compares one
// string for success and failure alike. Tests change QUORL_DOCUMENT_OPENER and PATH freely, since
// the two SavedVariable members put them back when the fixture is destroyed, even after an ASSERT
// ends a test early.
class ShellTest : public vorn::win::testing::StateFolderTest {
  protected:
    void SetUp() override {
        StateFolderTest::SetUp();
        // The fake opener records how many arguments it got and the first one.
        opener_ = state_ / "opener";
        // Shell built-ins only: some cases run it with an empty PATH.
        writeProgram(opener_, "printf '%s|%s' \"$#\" \"$1\" > '" + (state_ / "opened").string() + "'\n");
    }

    // Opens the document; answers the opener's record, or the error.
    std::string open(const std::string& document, const char* verb = "open") {
        // The result is either the record, such as "1|/path/page.html", or "error" followed by the
        // last error and hInstApp, such as "error 2 2".
        SHELLEXECUTEINFOA info{};
        info.cbSize = sizeof info;
        // Asks for the process handle to be returned in hProcess. Without it there would be
        // nothing to wait on, and the record could be read before the opener has written it.
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        info.lpVerb = verb;
        info.lpFile = document.c_str();
        info.nShow = SW_SHOWNORMAL;
        if (!ShellExecuteExA(&info)) {
            EXPECT_EQ(info.hProcess, nullptr);
            return "error " + std::to_string(GetLastError()) + " " +
                   std::to_string(reinterpret_cast<std::uintptr_t>(info.hInstApp));
        }
        // By the ShellExecute convention a value above 32 means success; smaller ones are error
        // codes.
        EXPECT_GT(reinterpret_cast<std::uintptr_t>(info.hInstApp), 32u);
        EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
        CloseHandle(info.hProcess);
        const std::string record = fileText(state_ / "opened");
        // Removed so that a later call in the same test cannot pass on the record of an earlier
        // one.
        fs::remove(state_ / "opened");
        return record;
    }

    // Built with the fixture, before SetUp and the test body run, so they capture the values from
    // before any change.
    SavedVariable savedOpener_{"QUORL_DOCUMENT_OPENER"};
    SavedVariable savedPath_{"PATH"};
    fs::path opener_;
};

TEST_F(ShellTest, TheDocumentReachesTheOpenerAsOneArgument) {
    ::setenv("QUORL_DOCUMENT_OPENER", opener_.c_str(), 1);
    // The last name holds characters a shell would act on. Were the path pasted into a command
    // line, $(touch x) would create a file x in the current folder, which the check after the loop
    // looks for. The leading "1|" in the expected record shows that spaces did not split the path
    // into several arguments.
    for (const std::string folder : {"plain", "with space", "semi;colon $(touch x) `id` 'q' \"d\" \\b"}) {
        fs::create_directories(state_ / folder);
        const fs::path page = state_ / folder / "index.html";
        std::ofstream(page) << "<html></html>";
        EXPECT_EQ(open(page.string()), "1|" + page.string()) << folder;
    }
    EXPECT_FALSE(fs::exists(fs::current_path() / "x")) << "no command interpreter ran";
}

TEST_F(ShellTest, ARelativeDocumentIsGivenWithItsFullPath) {
    ::setenv("QUORL_DOCUMENT_OPENER", opener_.c_str(), 1);
    // The current folder belongs to the whole process, so it is put back before the result is
    // checked and before another test runs.
    const auto here = fs::current_path();
    fs::current_path(state_);
    // Given as it stands, "-h" could be taken by the opener as an option. As a full path it begins
    // with a slash and cannot.
    std::ofstream("-h") << "a name that reads like an option";
    const std::string record = open("-h");
    fs::current_path(here);
    EXPECT_EQ(record, "1|" + (state_ / "-h").string());
}

TEST_F(ShellTest, TheOpenerIsFoundOnThePathWhenNoneIsConfigured) {
    ::unsetenv("QUORL_DOCUMENT_OPENER");
    // PATH is reduced to this one folder, so an xdg-open installed on the machine cannot be found
    // and each result depends on what the test puts here.
    const fs::path bin = state_ / "bin";
    fs::create_directories(bin);
    std::ofstream(state_ / "page.html") << "<html></html>";
    ::setenv("PATH", bin.c_str(), 1);
    EXPECT_EQ(open((state_ / "page.html").string()), "error 2 2") << "no xdg-open";
    // copy_file carries over the permission bits, so the copy can be executed like the original.
    fs::copy_file(opener_, bin / "xdg-open");
    EXPECT_EQ(open((state_ / "page.html").string()), "1|" + (state_ / "page.html").string());
    ::setenv("QUORL_DOCUMENT_OPENER", "opener-by-name", 1);
    EXPECT_EQ(open((state_ / "page.html").string()), "error 2 2");
    // A newly created stream file has no execute permission, which gives error 5 (access denied)
    // instead of error 2 (not found).
    std::ofstream(bin / "opener-by-name") << "#!/bin/sh\n";
    EXPECT_EQ(open((state_ / "page.html").string()), "error 5 5") << "found on PATH, not executable";
    // copy_file without options fails when the target exists, so the non-executable file has to go
    // first.
    fs::remove(bin / "opener-by-name");
    fs::copy_file(opener_, bin / "opener-by-name");
    EXPECT_EQ(open((state_ / "page.html").string()), "1|" + (state_ / "page.html").string());
}

TEST_F(ShellTest, FailuresSayWhy) {
    std::ofstream(state_ / "page.html") << "<html></html>";
    const std::string page = (state_ / "page.html").string();
    ::setenv("QUORL_DOCUMENT_OPENER", (state_ / "missing").c_str(), 1);
    EXPECT_EQ(open(page), "error 2 2") << "missing opener";
    // One that exists and may not be run is told apart from a missing one, as a process start does.
    std::ofstream(state_ / "not-executable") << "#!/bin/sh\n";
    ::setenv("QUORL_DOCUMENT_OPENER", (state_ / "not-executable").c_str(), 1);
    EXPECT_EQ(open(page), "error 5 5") << "opener not executable";
    ::setenv("QUORL_DOCUMENT_OPENER", opener_.c_str(), 1);
    EXPECT_EQ(open((state_ / "missing.html").string()), "error 2 2") << "missing document";
    // For a verb that is not supported hInstApp stays 0, while in the file errors above it repeats
    // the error code.
    EXPECT_EQ(open(page, "print"), "error 1155 0");
    // The verb is compared without regard to case.
    EXPECT_EQ(open(page, "OPEN"), "1|" + page);

    // Built by hand because open() offers no way to set parameters or a wrong size.
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.lpFile = page.c_str();
    info.lpParameters = "--new-window";
    EXPECT_FALSE(ShellExecuteExA(&info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The parameters are cleared again so that the wrong cbSize is the one remaining reason for
    // the next refusal.
    info.lpParameters = nullptr;
    info.cbSize = 8;
    EXPECT_FALSE(ShellExecuteExA(&info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(ShellExecuteExA(nullptr));
}

// Runs `body` with standard error going to a file; answers what was written.
template <class Body>
std::string capturedStandardError(const fs::path& file, Body body) {
    // Text still buffered for the old stream must leave before the descriptor is redirected, or it
    // would end up in the file.
    std::fflush(stderr);
    // Keeps the original standard error under another number; dup2 closes what descriptor 2
    // referred to, and this copy is what it is restored from.
    const int saved = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    // An ASSERT that fails inside the body returns from the body alone, so the stream is still
    // restored below.
    body();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    return fileText(file);
}

TEST_F(ShellTest, AMessageBoxIsOneLineOnStandardError) {
    int answers[3] = {};
    const std::string text = capturedStandardError(state_ / "stderr", [&] {
        answers[0] = MessageBoxA(nullptr, "Vorn UI not found!", "Quorl(R)VornStudio", MB_OK);
        answers[1] = MessageBoxA(nullptr, "output ends\n", "Caption", MB_OK);
        answers[2] = MessageBoxA(nullptr, "", "Empty", MB_OK);
    });
    // The line is caption, colon, space, text and one line end. Text that already ends in a
    // newline gets no second one, and empty text still yields a full line: "Empty: " and its
    // newline.
    EXPECT_EQ(text, "Quorl(R)VornStudio: Vorn UI not found!\nCaption: output ends\nEmpty: \n");
    EXPECT_EQ(answers[0], IDOK);
    EXPECT_EQ(answers[1], IDOK);
    EXPECT_EQ(answers[2], IDOK);
}

TEST_F(ShellTest, StandardHandlesStayTheSameAndClosingOneLeavesTheStreamOpen) {
    const std::string text = capturedStandardError(state_ / "stderr", [] {
        HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
        ASSERT_NE(error, nullptr);
        ASSERT_NE(error, INVALID_HANDLE_VALUE);
        // Asking twice without closing in between gives the same handle, not a new one per call.
        EXPECT_EQ(GetStdHandle(STD_ERROR_HANDLE), error);
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(error, "through the handle\n", 19, &written, nullptr));
        EXPECT_TRUE(CloseHandle(error));
        // F_GETFD answers -1 for a closed descriptor. Zero means it is open and, as dup2 leaves
        // it, without the close-on-exec flag.
        EXPECT_EQ(::fcntl(STDERR_FILENO, F_GETFD), 0) << "the process's own stream is open";
        // Closing the handle does not use up the standard stream: the next request gives a handle
        // that can be written to again.
        HANDLE again = GetStdHandle(STD_ERROR_HANDLE);
        ASSERT_NE(again, nullptr);
        EXPECT_TRUE(WriteFile(again, "again\n", 6, &written, nullptr));
        CloseHandle(again);
    });
    EXPECT_EQ(text, "through the handle\nagain\n");
    // Zero names none of the standard streams, and the answer is INVALID_HANDLE_VALUE rather than
    // null.
    EXPECT_EQ(GetStdHandle(0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Standard input as a console (a terminal) or not: GetConsoleMode tells, and _getch reads one key
// without echo from a console and puts its mode back, or answers -1 at once without one.
TEST_F(ShellTest, OnlyAConsoleHasAModeAndAKeyToRead) {
    // Standard input is shared by the whole process; this copy is what it is restored from at the
    // end.
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_GE(saved, 0);
    const auto standardInputFrom = [](int fd) {
        ASSERT_EQ(::dup2(fd, STDIN_FILENO), STDIN_FILENO);
        CloseHandle(GetStdHandle(STD_INPUT_HANDLE));  // the next call copies the new descriptor
    };
    // The two ends of a pseudo-terminal: what is written to console arrives at terminal as typed
    // keys, and what terminal echoes can be read back from console.
    int console = -1, terminal = -1;
    ASSERT_EQ(::openpty(&console, &terminal, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(terminal, &before), 0);
    standardInputFrom(terminal);
    DWORD mode = 0;
    EXPECT_TRUE(GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode));
    EXPECT_EQ(mode, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
    int key = 0;
    // _getch blocks until a key arrives, so it needs its own thread while this one types.
    std::thread reader([&] { key = _getch(); });
    // The key is typed once the console reads keys one by one (typed before, it would be echoed).
    termios waiting{};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // ICANON is set while the terminal collects whole lines, and its clearing shows that _getch
    // has changed the mode. The time limit turns a mode that never changes into a failed check
    // instead of an endless loop.
    while (::tcgetattr(terminal, &waiting) == 0 && (waiting.c_lflag & ICANON) != 0 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(waiting.c_lflag & (ICANON | ECHO), 0u) << "one key at a time, without echo";
    ASSERT_EQ(::write(console, "q", 1), 1);
    reader.join();
    EXPECT_EQ(key, 'q');
    termios after{};
    ASSERT_EQ(::tcgetattr(terminal, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "the console's mode put back";
    ::fcntl(console, F_SETFL, O_NONBLOCK);
    char echoed = 0;
    // With the descriptor non-blocking, a read with nothing to deliver returns -1 at once. An
    // echoed key would be returned here as one byte.
    EXPECT_EQ(::read(console, &echoed, 1), -1) << "no echo of the key";

    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    // A valid handle that is not a console is refused with the same error as an invalid one.
    EXPECT_FALSE(GetConsoleMode(readEnd, &mode));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    standardInputFrom(none);
    EXPECT_FALSE(GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode));
    EXPECT_EQ(_getch(), -1) << "no console: at once";

    ASSERT_EQ(::dup2(saved, STDIN_FILENO), STDIN_FILENO);
    // Drops the handle made for /dev/null, so that later tests get one for the restored standard
    // input.
    CloseHandle(GetStdHandle(STD_INPUT_HANDLE));
    for (int fd : {saved, none, console, terminal}) ::close(fd);
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
}

TEST_F(ShellTest, APipeWaitEndsWithDataWithTheLastWriterOrWithTheTime) {
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    // A time of zero only polls: the pipe is empty but has a writer, so the answer is a timeout,
    // not an error.
    EXPECT_EQ(waitForPipeInput(readEnd, 0), WAIT_TIMEOUT);
    EXPECT_EQ(waitForPipeInput(readEnd, 30), WAIT_TIMEOUT);
    std::thread writer([writeEnd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        DWORD written = 0;
        WriteFile(writeEnd, "x", 1, &written, nullptr);
    });
    // The byte arrives after about 20 ms, so the wait has to end through the data and not through
    // its 30 seconds.
    EXPECT_EQ(waitForPipeInput(readEnd, 30000), WAIT_OBJECT_0);
    writer.join();
    char c = 0;
    DWORD got = 0;
    // Takes the only byte out, so that the next wait can end just because the writer is gone.
    EXPECT_TRUE(ReadFile(readEnd, &c, 1, &got, nullptr));
    CloseHandle(writeEnd);
    // End of pipe counts as input, as with poll on POSIX; the read that follows reports it as a
    // broken pipe. If the wait missed it, INFINITE would hang here.
    EXPECT_EQ(waitForPipeInput(readEnd, INFINITE), WAIT_OBJECT_0) << "no writer left";
    EXPECT_FALSE(ReadFile(readEnd, &c, 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    CloseHandle(readEnd);
    EXPECT_EQ(waitForPipeInput(readEnd, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A process started with the given state folder (none: the variable is removed).
pid_t startSleeper(const fs::path& program, const std::string& stateFolder) {
    std::vector<std::string> variables;
    // rfind with position 0 tests for a prefix. The equals sign is part of it, so a variable whose
    // name merely starts the same way is kept. Dropping the inherited entry avoids two values for
    // one name.
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string(*e).rfind("QUORL_STATE_DIR=", 0) != 0) variables.emplace_back(*e);
    }
    if (!stateFolder.empty()) variables.push_back("QUORL_STATE_DIR=" + stateFolder);
    std::vector<char*> envp;
    // envp points into the strings of variables, so that vector must not change from here until
    // posix_spawn has returned.
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    // The test kills the process long before 600 seconds are over; the limit ends one that is left
    // behind.
    std::string path = program.string(), seconds = "600";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    // posix_spawn may return while the program is still being loaded: wait for its environment.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const std::string environment = "/proc/" + std::to_string(pid) + "/environ";
    while (fileText(environment).empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pid;
}

// Gives one name per matching snapshot entry, so callers can tell a process that is absent (empty)
// from one listed once or twice.
std::vector<std::string> namesOf(pid_t pid) {
    std::vector<std::string> names;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    EXPECT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32 entry{};
    // The Toolhelp calls expect the caller to fill in the structure's size before the first one.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (entry.th32ProcessID == static_cast<DWORD>(pid)) names.emplace_back(entry.szExeFile);
    }
    CloseHandle(snapshot);
    return names;
}

TEST_F(ShellTest, ASnapshotListsTheProcessesOfThisStateFolderOnly) {
    const fs::path sleeper = state_ / "Sleeper";
    // The copy's file name is what the snapshot should report, so a match on "Sleeper" cannot come
    // from another sleep on the machine.
    fs::copy_file("/bin/sleep", sleeper);
    fs::create_directories(state_ / "other");
    struct Case {
        std::string stateFolder;
        bool listed;
    };
    // The first three entries spell the same folder differently, so a plain comparison of strings
    // would miss the second and third. The "/other/.." spelling resolves because the folder
    // "other" was created above.
    const std::vector<Case> cases = {
        {state_.string(), true},
        {state_.string() + "/", true},
        {state_.string() + "/other/..", true},
        {(state_ / "other").string(), false},
        {"", false},  // the default folder
    };
    for (const auto& c : cases) {
        const pid_t pid = startSleeper(sleeper, c.stateFolder);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(namesOf(pid), c.listed ? std::vector<std::string>{"Sleeper"} : std::vector<std::string>{})
            << "state folder " << c.stateFolder;
        ::kill(pid, SIGKILL);
        // Ended but not yet reaped: gone from the list.
        siginfo_t info{};
        // WNOWAIT waits for the end but leaves the process unreaped, so its pid still exists in
        // /proc during the check. The waitpid below then reaps it.
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
        EXPECT_TRUE(namesOf(pid).empty());
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(namesOf(::getpid()).size(), 1u) << "the caller is always listed";
}

}  // namespace
