/*
 * Loads shared libraries and finds their functions behind the Windows module calls. A module
 * handle is either what dlopen returned, the address of a BuiltinModule registered in this
 * process, or a data module kept by the resource code. GetProcAddress and FreeLibrary therefore
 * sort out the special kinds before they pass a handle to the dynamic linker. The built-in
 * registry is shared by all threads under its own mutex.
 */
#include "platform/win/Modules.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/Paths.h"
#include "platform/win/Resources.h"
#include "platform/win/WideText.h"

namespace vorn::win {
namespace {

// The Level Zero loader finds the simulated discrete-GPU driver beside our executables, unless the
// environment already names the drivers to load.
void pointLevelZeroAtSimulatedDriver(std::string name) {
    // Works on its own copy, so the file name LoadLibraryA goes on to use keeps its case.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto base = std::filesystem::path(name).filename().string();
    if (base != "ze_loader.dll" && base != "ze_loader") return;
    if (std::getenv("ZE_ENABLE_ALT_DRIVERS") != nullptr) return;
    const auto driver = installationFolder() / "libquorl_dgpu.so";
    std::error_code ec;
    // Set only when the driver file exists. LoadLibraryA calls this before dlopen, so the variable
    // is in place when the loader library comes in.
    if (std::filesystem::is_regular_file(driver, ec)) ::setenv("ZE_ENABLE_ALT_DRIVERS", driver.c_str(), 1);
}

}  // namespace

namespace {

struct BuiltinModule {
    // The transparent comparison lets find take a string_view without building a string.
    std::map<std::string, FARPROC, std::less<>> exports;
};

struct BuiltinModules {
    std::mutex mutex;  // guards modules; a module's address never changes once registered
    std::map<std::string, std::unique_ptr<BuiltinModule>, std::less<>> modules;  // by lower-case name
};

// Built on first use, so modules can register from static initialisers in other source files.
BuiltinModules& builtinModules() {
    static BuiltinModules instance;
    return instance;
}

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Whether `module` is a built-in module; its export `name` (null when it has none) in `function`.
bool builtinExport(HMODULE module, const char* name, FARPROC& function) {
    auto& b = builtinModules();
    std::lock_guard lock(b.mutex);
    for (auto& [moduleName, m] : b.modules) {
        // Addresses are compared, not followed, because the handle may belong to dlopen instead.
        if (m.get() != module) continue;
        const auto it = m->exports.find(std::string_view(name));
        // A null function with a true answer means the module is built in but lacks the export,
        // which keeps the caller from trying dlsym.
        function = it == m->exports.end() ? nullptr : it->second;
        return true;
    }
    return false;
}

}  // namespace

void registerBuiltinModule(const char* name, std::initializer_list<std::pair<const char*, FARPROC>> exports) {
    auto& b = builtinModules();
    std::lock_guard lock(b.mutex);
    // Registering a name again adds to the existing module and replaces exports of the same name;
    // its address stays, so handles already given out remain valid.
    auto& m = b.modules[lowerCase(name)];
    if (!m) m = std::make_unique<BuiltinModule>();
    for (const auto& [exportName, function] : exports) m->exports[exportName] = function;
}

// Looks up by lower-case name, so "Foo.DLL" finds "foo.dll". Null means not built in, and the last
// error is left to the caller.
HMODULE findBuiltinModule(LPCWSTR moduleName) {
    if (moduleName == nullptr) return nullptr;
    const std::string name = lowerCase(wideToUtf8(moduleName));
    auto& b = builtinModules();
    std::lock_guard lock(b.mutex);
    const auto it = b.modules.find(name);
    return it != b.modules.end() ? it->second.get() : nullptr;
}

HMODULE LoadLibraryA(LPCSTR fileName) {
    if (fileName == nullptr || *fileName == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    pointLevelZeroAtSimulatedDriver(fileName);
    const std::string name = executablePath(fileName);
    // Candidates are tried in order. If the mapped name is "/a/foo", they are "/a/foo" and
    // "/a/libfoo.so". A plain "foo" is tried as foo and libfoo.so in the installation folder, then
    // as libfoo.so and libfoo.so.1 by bare name.
    std::vector<std::string> candidates;
    if (name.find('/') != std::string::npos) {
        candidates.push_back(name);
        auto p = std::filesystem::path(name);
        candidates.push_back((p.parent_path() / ("lib" + p.filename().string() + ".so")).string());
    } else {
        const auto here = installationFolder();
        candidates.push_back((here / name).string());
        candidates.push_back((here / ("lib" + name + ".so")).string());
        candidates.push_back("lib" + name + ".so");
        candidates.push_back("lib" + name + ".so.1");
    }
    for (const auto& c : candidates) {
        // Bare names skip the file check because the dynamic linker searches its own folders for
        // them.
        if (c.find('/') != std::string::npos) {
            std::error_code ec;
            if (!std::filesystem::is_regular_file(c, ec)) {
                continue;
            }
        }
        // RTLD_NOW resolves all functions at once, so a library with missing symbols fails here
        // and the next candidate gets its turn, rather than failing at a later call.
        if (void* h = ::dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            return h;
        }
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    if (module == nullptr || procName == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Must come before dlsym, which knows nothing of built-in handles.
    if (FARPROC function = nullptr; builtinExport(module, procName, function)) {
        if (function == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
        return function;
    }
    void* symbol = ::dlsym(module, procName);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
    // Data modules are released by their own code and must not reach dlclose.
    if (isDataModule(module)) {
        if (releaseDataModule(module)) {
            return TRUE;
        }
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (module == nullptr || ::dlclose(module) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    // Only null, meaning the running executable, is answered.
    if (module != nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    std::error_code ec;
    const std::wstring exe = utf8ToWide(std::filesystem::read_symlink("/proc/self/exe", ec).string());
    if (ec) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (fileName == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The size includes the terminator. A 10-character path with size 10 is cut to 9 characters
    // and returns 10; with size 11 it fits and also returns 10, so a result equal to the size
    // marks truncation.
    if (exe.size() >= size) {
        exe.copy(fileName, size - 1);
        fileName[size - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    exe.copy(fileName, exe.size());
    fileName[exe.size()] = L'\0';
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(exe.size());
}

}  // namespace vorn::win
