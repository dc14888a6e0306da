// The OS layer's process runner over the platform's processes.

#include <string>
#include <vector>

#include "platform/win/Win.h"
#include "sdk/os/OsLayer.h"

namespace win = vorn::win;

namespace {

// Command lines and environment blocks reaching this length are refused.
constexpr std::size_t kTextLimit = 1024;
// The five blanks count towards kTextLimit, so each argument costs its quoted length plus five.
constexpr const char* kArgumentSeparator = "     ";
constexpr win::WORD kShowNormal = 1;

// Appends each argument after five blanks. Arguments are quoted where the command-line rules
// need it, so that blanks or quotes inside one cannot split it or add others.
void appendArguments(std::string& commandLine, const char* const* arguments) {
    // The array must end with a null entry, which is the only thing that stops the loop; a null
    // array adds nothing.
    for (const char* const* argument = arguments; argument != nullptr && *argument != nullptr; ++argument) {
        commandLine += kArgumentSeparator;
        commandLine += win::quoteArgument(*argument);
    }
}

// Closing the handles does not end the process. Both fields become null so that the caller's
// structure keeps no handle value the system may hand out again.
void closeBoth(PROCESS_INFORMATION* processInformation) {
    win::CloseHandle(processInformation->hProcess);
    win::CloseHandle(processInformation->hThread);
    processInformation->hProcess = nullptr;
    processInformation->hThread = nullptr;
}

}  // namespace

// Starts a program and leaves its process and thread handles with the caller, who gives them up
// through osWaitForProcess or osTerminateProcess. The refusals before the start leave
// *processInformation as it was.
HaldenStatus osCreateProcess(const char* programPath, const char* const* arguments,
                             const char* const* environment, PROCESS_INFORMATION* processInformation) {
    if (processInformation == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    if (programPath == nullptr) {
        return HALDEN_FAILURE;
    }
    // The command line starts with the program, so that the new process reads its own arguments
    // where it expects them; then the arguments after the first (the caller's program name).
    std::string commandLine = win::quoteArgument(programPath);
    // The caller's first entry is skipped because the quoted programPath already stands in its
    // place: {"tool", "-a", nullptr} adds only -a. An array with no entries must not be advanced,
    // or the loop would start past its null end.
    appendArguments(commandLine, (arguments != nullptr && *arguments != nullptr) ? arguments + 1 : nullptr);
    // The size leaves out the terminator, so 1023 characters are the longest line accepted and
    // fill 1024 bytes once terminated.
    if (commandLine.size() >= kTextLimit) {
        return HALDEN_NO_MEMORY;
    }
    std::vector<char> block;
    if (environment != nullptr) {
        // Entries are laid end to end, each with its own terminator, and one more zero closes the
        // block: {"A=1", "B=2"} becomes 4 + 4 + 1 = 9 bytes.
        for (const char* const* entry = environment; *entry != nullptr; ++entry) {
            block.insert(block.end(), *entry, *entry + osStrlen(*entry));
            block.push_back('\0');
        }
        block.push_back('\0');
        // Here the terminators are already counted, unlike in the command line check.
        if (block.size() >= kTextLimit) {
            return HALDEN_NO_MEMORY;
        }
    }
    // CreateProcessA takes the command line as a writable buffer, so it gets a terminated copy
    // instead of the string's own text.
    std::vector<char> commandText(commandLine.begin(), commandLine.end());
    commandText.push_back('\0');
    win::STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    *processInformation = PROCESS_INFORMATION{};
    // A null environment lets the new process inherit this one's; a given block replaces it
    // entirely.
    if (!win::CreateProcessA(programPath, commandText.data(), nullptr, nullptr, win::FALSE,
                             win::NORMAL_PRIORITY_CLASS, environment != nullptr ? block.data() : nullptr,
                             nullptr, &startup, processInformation)) {
        const win::DWORD error = win::GetLastError();
        return error != 0 ? error : HALDEN_FAILURE;
    }
    return HALDEN_SUCCESS;
}

// Starts a command and does not wait for it. Unlike osCreateProcess, it appends the arguments from
// the first one on, so the array must not begin with the program name.
HaldenStatus osRunProcess(const char* command, const char* const* arguments) {
    if (command == nullptr) {
        return HALDEN_FAILURE;
    }
    std::string commandLine = win::quoteArgument(command);
    appendArguments(commandLine, arguments);
    if (commandLine.size() >= kTextLimit) {
        return HALDEN_NO_MEMORY;
    }
    std::vector<char> commandText(commandLine.begin(), commandLine.end());
    commandText.push_back('\0');
    win::STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    // Without this flag the platform ignores wShowWindow.
    startup.dwFlags = win::STARTF_USESHOWWINDOW;
    startup.wShowWindow = kShowNormal;
    PROCESS_INFORMATION processInformation{};
    // With no application name given, the platform takes the program from the first part of the
    // command line and searches for it, which is why the command is quoted.
    if (!win::CreateProcessA(nullptr, commandText.data(), nullptr, nullptr, win::FALSE, 0, nullptr, nullptr,
                             &startup, &processInformation)) {
        return HALDEN_FAILURE;
    }
    // Nobody will wait on this process, so its handles are released at once; it runs on without
    // them.
    closeBoth(&processInformation);
    return HALDEN_SUCCESS;
}

HaldenStatus osTerminateProcess(PROCESS_INFORMATION* processInformation) {
    if (processInformation == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    HaldenStatus status = HALDEN_SUCCESS;
    if (!win::TerminateProcess(processInformation->hProcess, 0)) {
        const win::DWORD error = win::GetLastError();
        status = error != 0 ? error : HALDEN_FAILURE;
    }
    // The handles are closed even when the termination was refused, so the structure cannot be
    // used for a second try.
    closeBoth(processInformation);
    return status;
}

// Blocks without a time limit until the process ends, then releases its handles on success and
// failure alike. Success means that the process ended and its exit code could be read, not that
// the code was 0.
HaldenStatus osWaitForProcess(PROCESS_INFORMATION* processInformation) {
    if (processInformation == nullptr) {
        return HALDEN_NULL_OR_EMPTY;
    }
    HaldenStatus status = HALDEN_SUCCESS;
    if (win::WaitForSingleObject(processInformation->hProcess, win::INFINITE) == win::WAIT_FAILED) {
        const win::DWORD error = win::GetLastError();
        status = error != 0 ? error : HALDEN_FAILURE;
    } else {
        win::DWORD exitCode = 0;
        if (!win::GetExitCodeProcess(processInformation->hProcess, &exitCode)) {
            status = HALDEN_FAILURE;
        }
    }
    closeBoth(processInformation);
    return status;
}
