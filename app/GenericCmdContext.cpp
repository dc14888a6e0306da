#include "app/GenericCmdContext.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "app/AppHelpers.h"

namespace vorn {

OsNames queryOsNames() {
    return {};
}

GenericCmdContext::GenericCmdContext(std::filesystem::path folderToRead, const OsNames& names)
    : folder(std::move(folderToRead)) {
    try {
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
