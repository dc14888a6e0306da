/*
 * Starts Vorn in the background and opens its page, or reports why not and cleans up. runLauncher
 * makes its checks before it starts anything, then has launchProcess start Vorn with a pipe as its
 * standard output and read it until the ready marker, and only then opens the page. Failures
 * travel as exceptions whose text is shown to the user by runLauncher. The process record returned
 * by launchProcess owns open handles, which pass to the caller and must be closed there, by
 * closeRecord when Vorn is to go on or by closeBackgroundProcess when it is to end.
 */
#include "launcher/Launcher.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "platform/win/Console.h"
#include "platform/win/Files.h"
#include "platform/win/Handles.h"
#include "platform/win/MessageBox.h"
#include "platform/win/PipeWait.h"
#include "platform/win/Shell.h"
#include "platform/win/SystemInfo.h"
#include "platform/win/Toolhelp.h"

namespace vorn::launcher {

using namespace win;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr DWORD kPathBufferSize = 2048;
constexpr DWORD kReadBufferSize = 256;

// Call it straight after the failing function, as another system call in between may replace the
// error number.
std::string withError(const std::string& text) {
    return text + std::to_string(GetLastError());
}

// Clearing the handle makes a second call harmless, which lets the destructor of LaunchHandles run
// after handles were closed by hand.
void closeAndClear(HANDLE& handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
    handle = nullptr;
}

// Closing the handles does not end the process; it only gives up the hold on it.
void closeRecord(PROCESS_INFORMATION& record) {
    closeAndClear(record.hThread);
    closeAndClear(record.hProcess);
    record.dwProcessId = 0;
    record.dwThreadId = 0;
}

// The handles launchProcess holds while it starts Vorn; whatever is still open goes with it.
struct LaunchHandles {
    HANDLE standardInput = nullptr;
    HANDLE standardError = nullptr;
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    // Emptied on success, so that the destructor does not close the handles handed to the caller.
    PROCESS_INFORMATION child{};
    ~LaunchHandles() {
        closeAndClear(standardInput);
        closeAndClear(standardError);
        closeAndClear(readEnd);
        closeAndClear(writeEnd);
        closeRecord(child);
    }
};

// The sizes are compared first because std::equal would otherwise read past a shorter `wanted`.
// The casts keep negative chars out of std::tolower, which is undefined for them.
bool sameNameNoCase(std::string_view name, std::string_view wanted) {
    return name.size() == wanted.size() &&
           std::equal(name.begin(), name.end(), wanted.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// Reads Vorn's output until the ready marker; true when it came. `timedOut` tells a wait that ran
// out from an output that ended.
bool readUntilReady(HANDLE& readEnd, std::string& output, Clock::time_point deadline, bool& timedOut) {
    const std::string_view marker = kReadyMarker;
    char buffer[kReadBufferSize];
    timedOut = false;
    while (readEnd != nullptr) {
        // Worked out anew on each pass, so one deadline bounds the whole wait however many small
        // pieces arrive.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The limit of INFINITE - 1 matters for a very long timeout: INFINITE itself would wait
        // without end.
        if (left <= 0 || waitForPipeInput(readEnd, static_cast<DWORD>(std::min<long long>(
                                                       left, INFINITE - 1))) == WAIT_TIMEOUT) {
            timedOut = true;
            return false;
        }
        std::memset(buffer, 0, sizeof buffer);
        DWORD got = 0;
        if (!ReadFile(readEnd, buffer, kReadBufferSize - 1, &got, nullptr)) {
            // Every write end is closed, so no more output can come. This is a normal end, not a
            // read error, and timedOut stays false.
            if (GetLastError() == ERROR_BROKEN_PIPE) {
                closeAndClear(readEnd);
                break;
            }
            throw std::runtime_error(withError(
                "Launching Vorn background process failed. An error reading the pipe. Error details - "));
        }
        // A write of no bytes can complete a read with nothing in it; the deadline still ends the
        // loop.
        if (got == 0) {
            continue;
        }
        // Only the new text and the marker's length before it can complete a marker.
        const std::size_t from = output.size() >= marker.size() ? output.size() - (marker.size() - 1) : 0;
        // The marker has 18 characters, so with 100 already read the search starts at 83, and a
        // marker split between two reads is still found.
        output.append(buffer, got);
        if (output.find(marker, from) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// What the user is told of a Vorn that closed its output without a word: at least how it ended.
std::string silentEnd(const PROCESS_INFORMATION& child) {
    // The output can close shortly before the process has ended, so the exit code is asked for
    // only after a short wait.
    constexpr DWORD kEndWaitMs = 1000;
    DWORD code = 0;
    if (child.hProcess != nullptr && WaitForSingleObject(child.hProcess, kEndWaitMs) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(child.hProcess, &code)) {
        return "Vorn ended with exit code " + std::to_string(code) + " and wrote nothing";
    }
    return "Vorn closed its output and wrote nothing";
}

PROCESS_INFORMATION launchBackground(const std::vector<std::string>& command,
                                     std::chrono::milliseconds readyTimeout) {
    LaunchHandles handles;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    // Without these two flags the hidden window state and the three standard handles set below
    // would be ignored.
    startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    startup.wShowWindow = SW_HIDE;
    handles.standardInput = GetStdHandle(STD_INPUT_HANDLE);
    handles.standardError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = handles.standardInput;
    startup.hStdError = handles.standardError;

    // Neither end is inheritable: Vorn receives the write end only as its standard output, so it
    // never holds the read end and its later writes fail once the launcher has gone.
    if (!CreatePipe(&handles.readEnd, &handles.writeEnd, nullptr, 0)) {
        throw std::runtime_error(
            withError("Launching Vorn background process failed. Creating pipe failed. Error details - "));
    }
    startup.hStdOutput = handles.writeEnd;

    // The program by its path and the arguments each quoted, so no folder name can change what runs.
    std::string commandLine;
    for (const auto& argument : command) {
        commandLine += (commandLine.empty() ? "" : " ") + quoteArgument(argument);
    }
    // Taken before the process is created, so its start-up counts towards readyTimeout.
    const auto deadline = Clock::now() + readyTimeout;
    if (!CreateProcessA(command.front().c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        REALTIME_PRIORITY_CLASS, nullptr, nullptr, &startup, &handles.child)) {
        throw std::runtime_error(withError("Launching Vorn background process failed. Error details - "));
    }
    closeAndClear(handles.standardInput);
    // The launcher must drop its own write end: while it is open the pipe cannot break, and a Vorn
    // that ended early would be noticed only at the deadline.
    closeAndClear(handles.writeEnd);

    std::string output;
    bool timedOut = false;
    const bool ready = readUntilReady(handles.readEnd, output, deadline, timedOut);
    closeAndClear(handles.readEnd);
    if (!ready) {
        // Only a timeout leaves a process to be ended here. A closed output is reported with what
        // Vorn wrote, or with how it ended when it wrote nothing.
        if (timedOut) {
            closeBackgroundProcess(handles.child);  // never leave a silent Vorn behind
        } else if (output.empty()) {
            output = silentEnd(handles.child);
        }
        throw std::runtime_error("Failed to launch Vorn background process. " + output);
    }
    // Ownership moves to the caller: copy first, then clear, or the destructor would close the
    // handles being returned.
    const PROCESS_INFORMATION started = handles.child;
    handles.child = PROCESS_INFORMATION{};
    return started;
}

void openUserInterface(const std::string& page) {
    SHELLEXECUTEINFOA open{};
    open.cbSize = sizeof open;
    open.fMask = SEE_MASK_DEFAULT;
    open.lpVerb = "open";
    open.lpFile = page.c_str();
    open.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExA(&open)) {
        throw std::runtime_error(withError("Launching Vorn UI failed. Error details - "));
    }
}

}  // namespace

DWORD isVornRunning() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("Creating process snapshot failed");
    }
    // Closes the snapshot on each way out, including the throw below and the return from inside
    // the loop.
    struct SnapshotCloser {
        HANDLE handle;
        ~SnapshotCloser() { CloseHandle(handle); }
    } closer{snapshot};

    PROCESSENTRY32 entry{};
    // Process32First fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    if (!Process32First(snapshot, &entry)) {
        throw std::runtime_error("Getting information about the process failed");
    }
    // The first entry is already filled in, so it is tested before the next one is fetched.
    do {
        if (sameNameNoCase(entry.szExeFile, kVornProgram)) {
            return entry.th32ProcessID;
        }
    } while (Process32Next(snapshot, &entry));
    return 0;
}

std::string getExeDirectory() {
    char path[kPathBufferSize] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, kPathBufferSize);
    // A path cut to the buffer would name some other folder.
    if (length == 0 || length >= kPathBufferSize) {
        return {};
    }
    std::string folder(path, length);
    const auto separator = folder.rfind('/');
    // The separator is kept so that file names can be appended directly: "/opt/v/launcher" gives
    // "/opt/v/". Without one the result is empty.
    return separator == std::string::npos ? std::string() : folder.substr(0, separator + 1);
}

PROCESS_INFORMATION launchProcess(const std::vector<std::string>& command, bool userInterface,
                                  std::chrono::milliseconds readyTimeout) {
    if (command.empty() || command.front().empty()) {
        throw std::invalid_argument("launchProcess needs a program or a page");
    }
    // Only the first element is used for a page, and readyTimeout has no effect, as nothing is
    // waited for.
    if (userInterface) {
        openUserInterface(command.front());
        return PROCESS_INFORMATION{};
    }
    return launchBackground(command, readyTimeout);
}

// An empty record is accepted, so runLauncher can call this even when it failed before Vorn was
// started.
void closeBackgroundProcess(PROCESS_INFORMATION& record, std::chrono::milliseconds grace) {
    if (record.hProcess == nullptr) {
        return;
    }
    DWORD code = 0;
    if (GetExitCodeProcess(record.hProcess, &code) && code == STILL_ACTIVE) {
        // A killed Vorn would leave its driver service running: it is asked to end as a service
        // stop asks, and killed only when it has not ended in time.
        if (!RequestProcessEnd(record.hProcess) ||
            WaitForSingleObject(record.hProcess, static_cast<DWORD>(std::clamp<long long>(
                                                     grace.count(), 0, INFINITE - 1))) != WAIT_OBJECT_0) {
            TerminateProcess(record.hProcess, STILL_ACTIVE);
        }
        closeRecord(record);
    }
}

int runLauncher(std::chrono::milliseconds readyTimeout) {
    // Declared outside the try block so that the clean-up after a failure can reach it.
    PROCESS_INFORMATION background{};
    try {
        if (!IsUserAnAdmin()) {
            throw std::runtime_error("Please run application with administrator privileges");
        }
        if (isVornRunning() != 0) {
            throw std::runtime_error("Vorn application is already running!");
        }
        const std::string folder = getExeDirectory();
        const std::string page = folder + kUserInterfacePage;
        // Checked before Vorn is started, so a missing page does not cost a start and a stop.
        if (!fs::exists(page)) {
            throw std::runtime_error("Vorn UI not found!");
        }
        const std::vector<std::string> userInterface = {page};
        const std::string program = folder + kVornProgram;
        if (!fs::exists(program)) {
            throw std::runtime_error("Vorn executable not found!");
        }
        background = launchProcess({program, kServiceArgument}, false, readyTimeout);
        // Comes after the ready marker, so the page finds Vorn serving. If it cannot be opened,
        // the exception leads to the clean-up below, which ends Vorn again.
        launchProcess(userInterface, true, readyTimeout);
        closeRecord(background);  // Vorn keeps serving by itself
        return 0;
    } catch (const std::exception& e) {
        if (*e.what() != '\0') {
            MessageBoxA(nullptr, e.what(), kCaption, MB_OK);
        }
    }
    try {
        closeBackgroundProcess(background);
        // Needed when Vorn has already ended by itself, since closeBackgroundProcess then leaves
        // the handles open; otherwise the record is empty and nothing happens.
        closeRecord(background);
    } catch (const std::exception&) {
        MessageBoxA(nullptr, "Exception while closing Vorn process", kCaption, MB_OK);
    }
    return -1;
}

}  // namespace vorn::launcher
