#include "app/ReaderApiFactory.h"

#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

namespace vorn {
namespace {

// The constructors registered by the readers' subsystems; registryMutex guards both.
std::mutex registryMutex;
std::map<std::string, ReaderConstructor, std::less<>> constructors;
std::function<bool()> loaderCheck;

// The server tree asks for the memory reader under the key of its feature block, "MEM"; it is the
// one reader made for "Memory".
const std::string& canonicalName(const std::string& name) {
    static const std::string memory = "Memory";
    return name == "MEM" ? memory : name;
}

const ReaderKind* findKind(const std::string& name) {
    for (const auto& kind : ReaderKinds) {
        if (kind.requestName == name) return &kind;
    }
    return nullptr;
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

ReaderApiFactory::ReaderApiFactory(PlexaAccess* access, PlatformContext* context, AppSettings settings)
    : access_(access), context_(context), settings_(std::move(settings)) {}

void ReaderApiFactory::registerReader(std::string_view requestName, ReaderConstructor constructor) {
    std::lock_guard lock(registryMutex);
    constructors[std::string(requestName)] = std::move(constructor);
}

void ReaderApiFactory::unregisterReader(std::string_view requestName) {
    std::lock_guard lock(registryMutex);
    if (auto it = constructors.find(requestName); it != constructors.end()) constructors.erase(it);
}

void ReaderApiFactory::setLoaderCheck(std::function<bool()> check) {
    std::lock_guard lock(registryMutex);
    loaderCheck = std::move(check);
}

bool ReaderApiFactory::levelZeroLoaderPresent() {
    std::function<bool()> check;
    {
        std::lock_guard lock(registryMutex);
        check = loaderCheck;
    }
    return check ? check() : loaderFilePresent();
}

std::int32_t ReaderApiFactory::createReader(const std::string& requested) {
    const std::string& name = canonicalName(requested);
    if (cache_.count(name) != 0) return kNotAvailable;
    const ReaderKind* kind = findKind(name);
    if (kind == nullptr) return kUnknownReader;
    if (kind->needsLevelZeroLoader && !levelZeroLoaderPresent()) return kNotAvailable;

    ReaderConstructor constructor;
    {
        std::lock_guard lock(registryMutex);
        if (auto it = constructors.find(name); it != constructors.end()) constructor = it->second;
    }
    // A reader whose subsystem is not part of this build is not available; nothing is cached, so
    // nothing stands in for it.
    if (!constructor) return kNotAvailable;

    cache_[name] = nullptr;
    std::shared_ptr<api::IReaderApi> reader;
    std::int32_t result = kNotAvailable;
    // A reader whose construction or start throws is not available; the error ends here.
    try {
        reader = constructor(std::string(kind->readerName), settings_, access_, context_);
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
