/*
 * Gathers what the generic commands share: the canned replies, which must load or construction
 * fails, and two operating system names, which may be missing. getInstance queries the names and
 * builds the one process-wide object under a lock, so simultaneous first callers get the same one.
 */
#include "app/GenericCmdContext.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "app/AppHelpers.h"
#include "sdk/os/OsLayer.h"

namespace vorn {

namespace {

// One text of the OS layer; none when the query fails.
std::optional<std::string> osText(HaldenStatus (*query)(char**)) {
    char* text = nullptr;
    if (query(&text) != HALDEN_SUCCESS || text == nullptr) return std::nullopt;
    std::string value(text);
    // The text belongs to the OS layer's allocator, so it is copied before being given back.
    os_free(text);
    return value;
}

}  // namespace

OsNames queryOsNames() {
    return {osText(osGetProductName), osText(osGetComputerName)};
}

GenericCmdContext::GenericCmdContext(std::filesystem::path folderToRead, const OsNames& names)
    : folder(std::move(folderToRead)) {
    try {
        // Uses the member, because folderToRead has already been moved from.
        readJsonFile(kCannedFileName, cannedResponses, folder);
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
    if (names.productName) osName = *names.productName;
    if (names.computerName) computerName = *names.computerName;
}

std::shared_ptr<GenericCmdContext> GenericCmdContext::getInstance() {
    static std::mutex mutex;  // guards instance
    static std::shared_ptr<GenericCmdContext> instance;
    std::lock_guard lock(mutex);
    if (!instance) instance = std::make_shared<GenericCmdContext>(".", queryOsNames());
    return instance;
}

}  // namespace vorn
