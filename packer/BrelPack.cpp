/*
 * Packs a folder into a cabinet and stores it as a resource inside a target binary, or embeds,
 * lists, extracts or strips such a cabinet. runBrelPack makes the paths absolute, picks the
 * operation by its lowercased command word and turns the DWORD result into text and an exit code.
 * Cabinet failures share that DWORD with system errors, shifted by kCabinetErrorBase, and
 * resultText separates them. Changes to the binary collect on an update handle that is either
 * committed with stop signals held or discarded. Helpers with MAX_PATH buffers rely on the path
 * length having been checked first.
 */
#include "packer/BrelPack.h"

#include <cstdio>
#include <cstring>
#include <cwctype>
#include <iterator>
#include <string>
#include <vector>

#include "packer/CabinetEngine.h"
#include "packer/StopSignals.h"
#include "platform/deviceio/DeviceIo.h"  // CreateFileW
#include "platform/win/FileApi.h"
#include "platform/win/Handles.h"
#include "platform/win/Modules.h"
#include "platform/win/PathApi.h"
#include "platform/win/Resources.h"
#include "platform/win/VersionInfo.h"
#include "platform/win/WideText.h"

namespace vorn::packer {

using namespace vorn::win;

namespace {

// A longer first argument is rejected as an unknown command before any path is looked at.
constexpr std::size_t kCommandChars = 15;
// The longest path the platform names (its extended-length limit).
constexpr DWORD kLongPathChars = 32768;

// Indexed by the cabinet creation error number, so the order of the entries is fixed.
const wchar_t* const kCreationTexts[] = {
    L"No error",
    L"Failure opening file to be stored in cabinet",
    L"Failure reading file to be stored in cabinet",
    L"Out of memory",
    L"Could not create a temporary file",
    L"Unknown compression type",
    L"Could not create cabinet file",
    L"Aborted",
    L"Failure compressing data",
    L"Data-size or file-count exceeded CAB format limits",
};

// Extraction numbers its errors differently, hence a second table: 3 is "Out of memory" when
// packing but "Unknown CAB format version" here.
const wchar_t* const kExtractionTexts[] = {
    L"No error",
    L"CAB file not found",
    L"Not a CAB file",
    L"Unknown CAB format version",
    L"CAB is corrupt",
    L"Out of memory",
    L"Unknown compression type in a cabinet folder",
    L"Failure decompressing data from a cabinet file",
    L"Failure writing to CAB file",
    L"Cabinets in a set do not have the same RESERVE sizes",
    L"Wrong continuation CAB",
    L"Aborted",
};

void print(const std::wstring& text) {
    // The text is written by length and not used as a format, so a percent sign in a path comes
    // out as it is.
    const std::string bytes = wideToUtf8(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

std::wstring lower(std::wstring s) {
    for (auto& c : s) {
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return s;
}

void printHelp() {
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC r = FindResourceW(self, makeIntResource(103), L"HELP");
    HGLOBAL loaded = r == nullptr ? nullptr : LoadResource(self, r);
    if (loaded == nullptr) {
        print(L"Error with help\r\n\r\n");
        return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(LockResource(loaded));
    const DWORD size = SizeofResource(self, r);
    std::u16string text;
    // Two bytes make one UTF-16 unit, low byte first. The condition i + 1 < size drops an odd last
    // byte instead of reading past the resource.
    for (DWORD i = 0; i + 1 < size; i += 2) {
        text += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    }
    std::wstring wide;
    // A leading byte order mark marks the encoding and is not part of the help, so it is skipped.
    for (std::size_t i = (!text.empty() && text[0] == u'\uFEFF') ? 1 : 0; i < text.size(); ++i) {
        wide += static_cast<wchar_t>(text[i]);
    }
    print(wide);
}

std::wstring versionText() {
    // The program may live below a folder longer than MAX_PATH: a cut path would name another file.
    std::vector<wchar_t> self(kLongPathChars);
    const DWORD n = GetModuleFileNameW(nullptr, self.data(), kLongPathChars);
    // A result as large as the buffer means that the path was cut, and 0 that the call failed.
    if (n == 0 || n >= kLongPathChars) {
        return L"0.0.0.0";
    }
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(self.data(), &handle);
    std::vector<std::uint8_t> block(size);
    void* value = nullptr;
    UINT length = 0;
    if (size == 0 || !GetFileVersionInfoW(self.data(), handle, size, block.data()) ||
        !VerQueryValueW(block.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
        return L"0.0.0.0";
    }
    VS_FIXEDFILEINFO fixed{};
    std::memcpy(&fixed, value, sizeof fixed);
    wchar_t text[32];
    // Each half word is one part of the version: 0x00020001 and 0x03EA0000 print as 2.1.1002.0.
    std::swprintf(text, 32, L"%d.%d.%d.%d", fixed.dwFileVersionMS >> 16, fixed.dwFileVersionMS & 0xFFFF,
                  fixed.dwFileVersionLS >> 16, fixed.dwFileVersionLS & 0xFFFF);
    return text;
}

// The target's folder with its trailing separator.
std::wstring folderOf(const std::wstring& path) {
    // The path must be shorter than MAX_PATH, since it is copied without a check. For the target,
    // absolute() has ensured that.
    wchar_t buffer[MAX_PATH];
    path.copy(buffer, path.size());
    buffer[path.size()] = L'\0';
    PathRemoveFileSpecW(buffer);
    PathAddBackslashW(buffer);
    return buffer;
}

// Writes the target with its updated resources; a stop signal waits until it is whole.
DWORD commitUpdate(HANDLE update) {
    // Signals stay held until the function returns, so the whole write lies under this guard.
    StopSignalsHeld held;
    return EndUpdateResourceW(update, FALSE) ? ERROR_SUCCESS : GetLastError();
}

// `check`: the file is read whole as a cabinet first, and one that does not read is not embedded
// (a packing run's own cabinet has just been written whole).
DWORD embedCab(const std::wstring& cabinet, const std::wstring& target, bool check,
               std::wstring& damagedFile) {
    print(L"Embedding CAB into target binary\r\n");
    // FALSE keeps the resources the target already has; changes are collected on the handle and
    // reach the file when it is committed.
    HANDLE update = BeginUpdateResourceW(target.c_str(), FALSE);
    if (update == nullptr) {
        return GetLastError();
    }
    DWORD result = ERROR_SUCCESS;
    HANDLE file =
        CreateFileW(cabinet.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::vector<std::uint8_t> bytes;
    if (file == INVALID_HANDLE_VALUE) {
        result = GetLastError();
    } else {
        const DWORD size = GetFileSize(file, nullptr);
        DWORD read = 0;
        if (size == INVALID_FILE_SIZE) {
            result = GetLastError();
        } else {
            bytes.resize(size);
            if (!ReadFile(file, bytes.data(), size, &read, nullptr)) {
                result = GetLastError();
            } else if (read != size) {
                // A short read without an error would embed a cut cabinet, so it counts as invalid
                // data.
                result = ERROR_INVALID_DATA;
            }
        }
        CloseHandle(file);
    }
    if (result == ERROR_SUCCESS && check) {
        result = checkCabinet(bytes.data(), bytes.size(), damagedFile);
    }
    if (result == ERROR_SUCCESS &&
        !UpdateResourceW(update, makeIntResource(RT_RCDATA_ID), makeIntResource(kEmbeddedCabId),
                         kEmbeddedCabLanguage, bytes.data(), static_cast<DWORD>(bytes.size()))) {
        result = GetLastError();
    }
    // Once the update is open, every way out ends it once: any failure arrives here and discards
    // it with TRUE, leaving the target as it was.
    if (result != ERROR_SUCCESS) {
        EndUpdateResourceW(update, TRUE);
        return result;
    }
    return commitUpdate(update);
}

DWORD packFolder(const std::wstring& folder, const std::wstring& target, bool keep,
                 std::wstring& failedPath) {
    const std::wstring cabFolder = folderOf(target);
    const std::wstring cabinet = cabFolder + L"Packed.cab";
    print(L"Preparing CAB file\r\n");
    CCabCreate cab;
    if (!cab.create(wideToUtf8(cabFolder))) {
        return kCabinetErrorBase + static_cast<DWORD>(cab.error().erfOper);
    }
    // An interrupted run leaves no cabinet behind, nor one that "pack" would have deleted.
    setPartialFile(wideToUtf8(cabinet));
    print(L"Adding files\r\n");
    std::fflush(stdout);
    DWORD result = addFolderToCab(cab, folder, folder, failedPath);
    std::fflush(stdout);
    // A cabinet that misses a file or was not written whole is never embedded.
    const bool flushed = cab.flushAndDestroy();
    // An error from adding files came first and names the cause, so a failed flush does not
    // replace it.
    if (!flushed && result == ERROR_SUCCESS) {
        result = kCabinetErrorBase + static_cast<DWORD>(cab.error().erfOper);
    }
    // A cabinet that is to be kept and is complete no longer counts as partial, so an interruption
    // during backup or embedding leaves it in place.
    if (keep && flushed) {
        clearPartialFile();
    }
    // The backup is touched after the cabinet has succeeded, so a failed packing run leaves an
    // earlier .bak alone.
    if (result == ERROR_SUCCESS) {
        const std::wstring backup = target + L".bak";
        print(L"Backing up target binary; " + std::wstring(PathFindFileNameW(backup.c_str())) + L"\r\n");
        DeleteFileW(backup.c_str());
        {
            StopSignalsHeld held;  // no half backup
            if (!CopyFileW(target.c_str(), backup.c_str(), FALSE)) {
                result = GetLastError();
            }
        }
        // Without a backup the target is not changed.
        if (result == ERROR_SUCCESS) {
            result = embedCab(cabinet, target, false, failedPath);
        }
    }
    // The cabinet is deleted after failures too, and while it is still registered as partial, so
    // an interruption just before this line cleans it up as well.
    if (!keep) {
        DeleteFileW(cabinet.c_str());
    }
    clearPartialFile();
    return result;
}

DWORD strip(const std::wstring& target) {
    HANDLE update = BeginUpdateResourceW(target.c_str(), FALSE);
    if (update == nullptr) {
        return GetLastError();
    }
    // Null data of size 0 removes the resource. Type, id and language must equal those embedCab
    // writes with, because together they name the entry.
    if (!UpdateResourceW(update, makeIntResource(RT_RCDATA_ID), makeIntResource(kEmbeddedCabId),
                         kEmbeddedCabLanguage, nullptr, 0)) {
        const DWORD err = GetLastError();
        EndUpdateResourceW(update, TRUE);
        return err;
    }
    return commitUpdate(update);
}

// An absolute form of a command-line path; false when it does not fit MAX_PATH.
bool absolute(std::wstring& path) {
    // The terminating zero needs a place too: with MAX_PATH at 260, a path of 259 characters
    // passes and one of 260 does not.
    if (path.size() >= MAX_PATH) {
        return false;
    }
    if (!PathIsRelativeW(path.c_str())) {
        return true;
    }
    wchar_t current[MAX_PATH];
    wchar_t combined[MAX_PATH];
    const DWORD n = GetCurrentDirectoryW(MAX_PATH, current);
    // GetCurrentDirectoryW answers with the size it needs when the buffer is too small, so a large
    // value is a failure and `current` must not be used.
    if (n == 0 || n >= MAX_PATH || PathCombineW(combined, current, path.c_str()) == nullptr) {
        return false;
    }
    path = combined;
    return true;
}

// The folder argument made absolute, with its trailing separator; false when it does not fit
// MAX_PATH. Nothing is copied into the buffer before the length is known to fit.
bool absoluteFolder(std::wstring& folder) {
    if (!absolute(folder)) {
        return false;
    }
    wchar_t buffer[MAX_PATH];
    folder.copy(buffer, folder.size());
    buffer[folder.size()] = L'\0';
    // The added separator needs room as well, so a folder of 259 characters without one passes
    // absolute() but fails here.
    if (PathAddBackslashW(buffer) == nullptr) {
        return false;
    }
    folder = buffer;
    return true;
}

// A command line BrelPack cannot run: the help, then what was wrong with it.
int usageError(const std::wstring& why) {
    printHelp();
    print(L"Error: " + why + L"\r\n");
    return 1;
}

}  // namespace

std::wstring resultText(DWORD code, bool packing) {
    // Codes above the base carry a cabinet error number: base + 2 reads "Failure reading file to
    // be stored in cabinet" when packing and "Not a CAB file" otherwise. Numbers beyond the table
    // get a general text.
    if (code > kCabinetErrorBase) {
        const DWORD n = code - kCabinetErrorBase;
        if (packing) {
            return n < std::size(kCreationTexts) ? kCreationTexts[n] : L"Unknown pack error";
        }
        return n < std::size(kExtractionTexts) ? kExtractionTexts[n] : L"Unknown extract error";
    }
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the function allocates the text and stores its address through the cast
    // pointer, so the text is copied and then released with LocalFree.
    if (FormatMessageW(
            FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr) == 0) {
        return L"Unknown error " + std::to_wstring(code);
    }
    std::wstring out = text;
    LocalFree(text);
    // System messages end in a line break, which would separate the text from the path the caller
    // appends in brackets.
    while (!out.empty() && (out.back() == L'\n' || out.back() == L'\r')) {
        out.pop_back();
    }
    return out;
}

int runBrelPack(const std::vector<std::wstring>& arguments) {
    print(L"\r\nBrel pack utility\r\n");
    print(L"Version " + versionText() + L"\r\n\r\n");
    if (arguments.size() == 1 && arguments[0] == L"/?") {
        printHelp();
        return 0;
    }
    // The count is tested first, so arguments[0] is not touched when there are no arguments.
    if (arguments.size() < 2 || arguments[0].size() > kCommandChars) {
        return usageError(arguments.empty()      ? L"No command given"
                          : arguments.size() < 2 ? L"No binary given"
                                                 : L"Unknown command \"" + arguments[0] + L"\"");
    }
    const std::wstring command = arguments[0];
    const std::wstring word = lower(command);
    std::wstring target = arguments[1];
    std::wstring folder = arguments.size() > 2 ? arguments[2] : std::wstring();
    // Both paths are bounded here before anything else uses them; the fixed buffers in folderOf
    // and in the "embed" branch depend on it.
    const bool fits = absolute(target) && (arguments.size() <= 2 || absoluteFolder(folder));
    if (!fits) {
        print(L"Error: " + resultText(ERROR_FILENAME_EXCED_RANGE, false) + L"\r\n");
        return 1;
    }
    print(L"Operation: " + command + L"\r\n");
    print(L"Binary: " + target + L"\r\n");
    print(L"Folder: " + folder + L"\r\n\r\n");

    const std::size_t count = arguments.size() - 1;  // arguments after the command word
    // Any word beginning with "pack" selects packing; "pack2" is the one that also keeps the
    // cabinet.
    const bool packing = word.rfind(L"pack", 0) == 0;
    const std::size_t wanted = packing || word == L"embed" || word == L"extract" ? 2
                               : word == L"list" || word == L"strip"             ? 1
                                                                                 : 0;
    if (wanted == 0) {
        return usageError(L"Unknown command \"" + command + L"\"");
    }
    // The count leaves out the command word: "list" with a binary and a folder gives 2 where 1 is
    // wanted, and is refused.
    if (count != wanted) {
        return usageError(L"\"" + command + L"\" takes " +
                          (wanted == 2 ? L"a binary and a folder" : L"a binary only"));
    }
    DWORD result = ERROR_SUCCESS;
    // The file or folder a packing run could not take, or the stored file whose data is damaged.
    std::wstring failedPath;
    if (packing) {
        result = packFolder(folder, target, word == L"pack2", failedPath);
    } else if (word == L"embed") {
        // For "embed" the second argument is the cabinet file, but absoluteFolder has given it a
        // trailing separator, which must come off before the file can be opened.
        wchar_t buffer[MAX_PATH];
        folder.copy(buffer, folder.size());
        buffer[folder.size()] = L'\0';
        PathRemoveBackslashW(buffer);
        result = embedCab(buffer, target, true, failedPath);
    } else if (word == L"list") {
        result = accessEmbeddedCab(target, false, std::wstring(), failedPath);
    } else if (word == L"extract") {
        result = accessEmbeddedCab(target, true, folder, failedPath);
    } else {
        result = strip(target);
    }
    if (result == ERROR_SUCCESS) {
        return 0;
    }
    // `packing` selects the error table, so a cabinet that "embed" finds unreadable is explained
    // in extraction terms.
    print(L"Error: " + resultText(result, packing) + (failedPath.empty() ? L"" : L" (" + failedPath + L")") +
          L"\r\n");
    return 1;
}

}  // namespace vorn::packer
