/*
 * Launches the desktop's opener program on one document and reports the outcome through a
 * Windows-style record. ShellExecuteExA checks the record, makes the document path absolute, asks
 * findOpener for a program and hands both to CreateProcessA. Failures after any of these steps go
 * through fail, which fills in the record and sets the last error together.
 */
#include "platform/win/Shell.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/win/Processes.h"

namespace vorn::win {

namespace {

namespace fs = std::filesystem;

bool isOpenVerb(LPCSTR verb) {
    if (verb == nullptr || *verb == '\0') {
        return true;
    }
    std::string_view v(verb);
    // The length test comes first, so the four index reads stay in bounds. The casts matter
    // because tolower is undefined for negative char values.
    return v.size() == 4 && std::tolower(static_cast<unsigned char>(v[0])) == 'o' &&
           std::tolower(static_cast<unsigned char>(v[1])) == 'p' &&
           std::tolower(static_cast<unsigned char>(v[2])) == 'e' &&
           std::tolower(static_cast<unsigned char>(v[3])) == 'n';
}

bool isRunnable(const fs::path& file) {
    std::error_code ec;
    // Directories usually carry execute permission too, so access alone would accept one.
    return fs::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
}

bool isPresent(const fs::path& file) {
    std::error_code ec;
    return fs::exists(file, ec);
}

// The opener's full path; empty when there is none, with `error` telling why: ERROR_FILE_NOT_FOUND
// when no such program exists, ERROR_ACCESS_DENIED when one exists that may not be run (as a
// process start tells them apart).
std::string findOpener(DWORD& error) {
    const char* configured = std::getenv("QUORL_DOCUMENT_OPENER");
    const std::string name = configured != nullptr && *configured != '\0' ? configured : "xdg-open";
    error = ERROR_FILE_NOT_FOUND;
    // A name with a slash is taken as a path and never searched for on PATH.
    if (name.find('/') != std::string::npos) {
        if (isRunnable(name)) return name;
        if (isPresent(name)) error = ERROR_ACCESS_DENIED;
        return {};
    }
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "";
    while (!folders.empty()) {
        const auto end = folders.find(':');
        const auto folder = folders.substr(0, end);
        if (!folder.empty()) {
            const fs::path candidate = fs::path(folder) / name;
            if (isRunnable(candidate)) return candidate.string();
            // The search goes on: a runnable match in a later folder still wins, and the denial is
            // reported only if none turns up.
            if (isPresent(candidate)) error = ERROR_ACCESS_DENIED;
        }
        // With "/a:/b", the first pass tries "/a" and leaves "/b"; the second finds no colon and
        // empties the view, ending the loop.
        folders = end == std::string_view::npos ? std::string_view() : folders.substr(end + 1);
    }
    return {};
}

BOOL fail(LPSHELLEXECUTEINFOA info, DWORD error) {
    if (info != nullptr) {
        // Values above 32 mean success to callers, so a larger code such as 1155 is stored as 0
        // and is available only from GetLastError.
        info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<std::uintptr_t>(error <= 32 ? error : 0));
        info->hProcess = nullptr;
    }
    SetLastError(error);
    return FALSE;
}

}  // namespace

BOOL ShellExecuteExA(LPSHELLEXECUTEINFOA info) {
    if (info == nullptr || info->cbSize != sizeof(SHELLEXECUTEINFOA) || info->lpFile == nullptr ||
        *info->lpFile == '\0' || (info->lpParameters != nullptr && *info->lpParameters != '\0')) {
        return fail(info, ERROR_INVALID_PARAMETER);
    }
    if (!isOpenVerb(info->lpVerb)) {
        return fail(info, ERROR_NO_ASSOCIATION);
    }
    std::error_code ec;
    // An absolute path also keeps a document name from reading as an option of the opener.
    const fs::path document = fs::absolute(info->lpFile, ec);
    if (ec || !fs::exists(document, ec)) {
        return fail(info, ERROR_FILE_NOT_FOUND);
    }
    DWORD openerError = ERROR_FILE_NOT_FOUND;
    const std::string opener = findOpener(openerError);
    if (opener.empty()) {
        return fail(info, openerError);
    }
    std::string commandLine = quoteArgument(opener) + " " + quoteArgument(document.string());
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(opener.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        info->lpDirectory, &startup, &process)) {
        return fail(info, GetLastError());
    }
    CloseHandle(process.hThread);
    // Closing a handle doesn't end the opener; it only gives up our reference to it.
    if ((info->fMask & SEE_MASK_NOCLOSEPROCESS) != 0) {
        info->hProcess = process.hProcess;
    } else {
        CloseHandle(process.hProcess);
        info->hProcess = nullptr;
    }
    info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<std::uintptr_t>(42));
    return TRUE;
}

}  // namespace vorn::win
