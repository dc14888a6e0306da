#include "app/ReaderApiFactory.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <mutex>
#include <utility>

namespace vorn {
namespace {

std::mutex loaderCheckMutex;  // guards loaderCheck
std::function<bool()> loaderCheck;

// The server tree asks for the memory reader under the key of its feature block, "MEM"; it is the
// one reader made for "Memory".
const std::string& canonicalName(const std::string& name) {
    static const std::string memory = "Memory";
    return name == "MEM" ? memory : name;
}

// The Level Zero loader of this platform ("ze_loader.dll" on the system it was made for).
bool loaderFilePresent() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const char* folder : {"/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib", "/usr/local/lib"}) {
        if (fs::exists(fs::path(folder) / "libze_loader.so.1", ec)) return true;
    }
    return false;
}

}  // namespace

ReaderApiFactory::ReaderApiFactory(std::span<const ReaderRow> readers, PlexaAccess* access,
                                   PlatformContext* context, AppSettings settings)
    : readers_(readers), access_(access), context_(context), settings_(std::move(settings)) {}

void ReaderApiFactory::setLoaderCheck(std::function<bool()> check) {
    std::lock_guard lock(loaderCheckMutex);
    loaderCheck = std::move(check);
}

bool ReaderApiFactory::levelZeroLoaderPresent() {
    std::function<bool()> check;
    {
        std::lock_guard lock(loaderCheckMutex);
        check = loaderCheck;
    }
    return check ? check() : loaderFilePresent();
}

std::int32_t ReaderApiFactory::createReader(const std::string& requested) {
    const std::string& name = canonicalName(requested);
    if (cache_.count(name) != 0) return kNotAvailable;
    const auto row = std::find_if(readers_.begin(), readers_.end(),
                                  [&](const ReaderRow& r) { return r.requestName == name; });
    if (row == readers_.end()) return kUnknownReader;
    if (row->needsLevelZeroLoader && !levelZeroLoaderPresent()) return kNotAvailable;
    // A row without a constructor makes no reader; nothing is cached, so nothing stands in for it.
    if (!row->make) return kNotAvailable;

    cache_[name] = nullptr;
    std::shared_ptr<api::IReaderApi> reader;
    std::int32_t result = kNotAvailable;
    // A reader whose construction or start throws is not available; the error ends here.
    try {
        reader = row->make(std::string(row->readerName), settings_, access_, context_);
        if (!reader) return kNotAvailable;
        result = reader->Init();
    } catch (const std::exception&) {
        return kNotAvailable;
    }
    if (result != 0) return result;
    cache_[name] = std::move(reader);
    return kSuccess;
}

std::int32_t ReaderApiFactory::getReader(const std::string& requested,
                                         std::shared_ptr<api::IReaderApi>& out) {
    const std::string& name = canonicalName(requested);
    out.reset();
    if (cache_.count(name) == 0) {
        const std::int32_t status = createReader(name);
        if (status != kSuccess) return status;
    }
    out = cache_[name];
    return out ? kSuccess : kNotAvailable;
}

}  // namespace vorn
