// membw_stress: loads the memory system with one or two threads, each walking a region with a
// fixed stride for ever: reading a byte, storing 16 or 64 bytes non-temporally, or copying a byte
// per element, in a buffer of the process (DRAM mode) or a mapped file (file mode).

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "platform/deviceio/DeviceIo.h"  // CreateFileW
#include "platform/machine/MemoryLoad.h"
#include "platform/machine/PlatformState.h"
#include "platform/machine/ProfileErrors.h"
#include "platform/win/FileApi.h"
#include "platform/win/Processors.h"
#include "platform/win/Win.h"
#include "workers/frame/FeatureGuard.h"
#include "workers/frame/WorkerArguments.h"
#include "workers/membw/MemWorker.h"

namespace {

using namespace vorn::workers;
using namespace vorn::workers::membw;
namespace win = vorn::win;

constexpr std::uint64_t kSlack = 512;             // each buffer's bytes beyond the region
constexpr std::size_t kSourceSize = 1024 * 1024;  // file mode's write source
constexpr win::DWORD kRetryMs = 100;              // between two failed file-mode rounds

// Set by a thread that ended without loading anything: the worker then ends with 1, not 0.
std::atomic<bool> threadFailed{false};

void pin(const win::GROUP_AFFINITY& pair) {
    if (!win::SetThreadGroupAffinity(win::GetCurrentThread(), &pair, nullptr)) {
        printWideMessage(L"ERROR: Thread affinity error %d.\n", static_cast<int>(win::GetLastError()));
    }
}

std::uint8_t* lineStart(void* p) {
    return reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(p) + 63) & ~std::uintptr_t{63});
}

// The machine counts the memory traffic of the streams its workers report: this thread's, on the
// processor it is pinned to, for as long as the process lives. A stream that cannot be reported is
// told on standard error with its reason, and the walk goes on unreported.
std::unique_ptr<vorn::platform::MemoryStreamReporter> reportStream(const MemWorkerSettings& s) {
    std::string failure;
    try {
        auto reporter = std::make_unique<vorn::platform::MemoryStreamReporter>(
            vorn::platform::stateDirectory(),
            vorn::platform::MemoryStream{win::currentLogicalCpu(),
                                         vorn::platform::memoryStreamKindOf(s.kind)});
        if (reporter->reporting()) return reporter;
        failure = reporter->failure();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    std::fprintf(stderr, "ERROR: Memory stream of thread %d not reported: %s.\n",
                 static_cast<int>(s.threadIndex), failure.c_str());
    return nullptr;
}

void dramWorker(const MemWorkerSettings& s) {
    const std::uint64_t size = s.regionSize + kSlack;
    std::unique_ptr<std::uint8_t[]> other(new (std::nothrow) std::uint8_t[size]);
    if (!other) {
        printWideMessage(L"ERROR: Region of %llu MiB cannot be allocated.\n",
                         static_cast<unsigned long long>(s.regionSize >> 20));
        threadFailed = true;
        return;
    }
    std::unique_ptr<std::uint8_t[]> walked(new (std::nothrow) std::uint8_t[size]);
    if (!walked) std::exit(1);
    const auto stream = reportStream(s);
    const auto stride = static_cast<std::uint64_t>(s.stride);
    memAccessLoop(s.kind, lineStart(walked.get()), lineStart(other.get()), s.regionSize / stride - 1, stride,
                  s.wideStores, 0);
}

// Deletes and creates the region file anew, region size + 1 bytes long; false when it cannot.
bool createRegionFile(const wchar_t* name, std::uint64_t regionSize) {
    win::DeleteFileW(name);
    std::string path;
    for (const wchar_t* c = name; *c != L'\0'; ++c) path += static_cast<char>(*c);
    std::FILE* f = std::fopen(path.c_str(), "w+");
    if (f == nullptr) {
        printWideMessage(L"Error opening pmem file '%ls'.\n", name);
        return false;
    }
    std::fseek(f, static_cast<long>(regionSize), SEEK_SET);
    std::fputc('x', f);
    std::fclose(f);
    return true;
}

// One round of a mapping thread: open, map, walk (for ever) or release everything and give false.
bool mappedRound(const MemWorkerSettings& s, const wchar_t* name) {
    win::HANDLE file = win::CreateFileW(name, win::GENERIC_READ | win::GENERIC_WRITE,
                                        win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                        win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == win::INVALID_HANDLE_VALUE) return false;
    win::HANDLE mapping = win::CreateFileMappingW(file, nullptr, win::PAGE_READWRITE, 0, 0, nullptr);
    if (mapping == nullptr) {
        win::CloseHandle(file);
        return false;
    }
    // The view covers the file as it is now; the walk stays within it and the region, so no
    // access reaches past the file's end.
    win::DWORD high = 0;
    const win::DWORD low = win::GetFileSize(file, &high);
    const std::uint64_t fileSize = (std::uint64_t{high} << 32) | low;
    void* view = win::MapViewOfFile(mapping, win::FILE_MAP_ALL_ACCESS, 0, 0, 0);
    std::unique_ptr<std::uint8_t[]> source(new (std::nothrow) std::uint8_t[kSourceSize]);
    if (view != nullptr && source && (s.kind == 1 || s.kind == 2)) {
        const std::uint64_t walked = fileSize < s.regionSize ? fileSize : s.regionSize;
        const auto stride = static_cast<std::uint64_t>(s.stride);
        const std::uint64_t pattern = 0xA5A5A5A5A5A5A5A5;
        std::memcpy(source.get(), &pattern, sizeof pattern);
        memAccessLoop(
            s.kind,
            reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(view) & ~std::uintptr_t{63}),
            source.get(), walked / stride - 1, stride, s.wideStores, 0);
    }
    if (view != nullptr) win::UnmapViewOfFile(view);
    win::CloseHandle(mapping);
    win::CloseHandle(file);
    return false;
}

void pmemWorker(const MemWorkerSettings& s) {
    wchar_t name[kMessageCapacity];
    formatWide(name, kMessageCapacity, L"%ls/Nimbo_PmemFile%d_%d_%d.tmp", s.folder, s.fileNumber1,
               s.fileNumber2,
               s.threadIndex);  // a longer name is cut
    if (!createRegionFile(name, s.regionSize)) {
        threadFailed = true;
        return;
    }
    if (s.threadIndex == 0) {
        for (;;) createRegionFile(name, s.regionSize);
    }
    for (;;) {
        mappedRound(s, name);
        win::Sleep(kRetryMs);
    }
}

void startMemThread(MemWorkerSettings settings, int index) {
    settings.threadIndex = index;
    pin(index % 2 == 0 ? settings.pair1 : settings.pair2);
    if (settings.mode == 1) {
        pmemWorker(settings);
    } else {
        dramWorker(settings);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A machine profile the worker cannot run on is told first, with its one line, not through
    // what it would break later (pinning, the driver).
    vorn::platform::requireMachineProfile();
    MemWorkerSettings settings;
    if (!parseArguments(argc, argv, settings)) {
        if (settings.refusedWord != nullptr)
            refuseArgument(settings.refusedText, settings.refusedWord, settings.refusedExpected.c_str());
        refuseCount(
            argc - 1, 18,
            "Usage: membw_stress Nimbo <mode> <folder> <file number 1> <file number 2> <thread count>"
            " <thread mask> <SMT flag> <processor group> <logical processor> <processor group>"
            " <logical processor> <region size in MiB> <word> <stride> <word> <kind> <store width>\n");
    }
    if (settings.wideStores) requireFeatures(featureAvx512F, "AVX-512F", 1);
    pin(settings.pair1);
    win::Sleep(100);
    const int count = threadCount(settings);
    std::thread threads[2];
    for (int j = 0; j < count; ++j) {
        win::Sleep(settings.mode == 1 ? 1000 : 400);
        if (!threadSelected(settings, j)) continue;
        try {
            threads[j] = std::thread(startMemThread, settings, j);
        } catch (const std::system_error&) {
            // a thread that cannot be created is not waited for
            printWideMessage(L"ERROR: Thread %d cannot be created.\n", j);
            threadFailed = true;
        }
    }
    for (auto& t : threads) {
        if (t.joinable()) t.join();
    }
    return threadFailed ? 1 : 0;
}
