#include "app/AppSettingsManager.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "app/AppHelpers.h"

namespace vorn {
namespace {

using nlohmann::json;

// A member as the JSON library's index operator sees it: a missing member (or one of a null
// parent) reads as null, so its conversion fails with "... but is null"; indexing a value that is
// neither null nor an object fails with the library's own text for that type.
const json& member(const json& parent, const char* key) {
    static const json kNull;
    if (parent.is_null()) return kNull;
    if (!parent.is_object()) {
        json probe = parent;
        (void)probe[key];  // throws the library's type error for a text index on this type
    }
    const auto it = parent.find(key);
    return it == parent.end() ? kNull : *it;
}

[[noreturn]] void outOfRange(const char* key) {
    throw std::runtime_error(std::string(AppSettingsManager::kFileName) + ": \"" + key +
                             "\" is out of range");
}

// Integer, unsigned, floating-point (cut towards zero) and boolean values are numbers here; a
// value that does not fit the field is refused instead of being wrapped.
std::int32_t readNumber(const json& value, const char* key) {
    if (value.is_number() || value.is_boolean()) {
        if (const auto number = jsonInt32(value, JsonBooleans::AsNumbers)) return *number;
        outOfRange(key);
    }
    return value.get<std::int32_t>();  // the library's type error for every other type
}

// A period of 0 or less would make the polling and push loops spin.
std::int32_t readPeriod(const json& value, const char* key) {
    const std::int32_t period = readNumber(value, key);
    if (period <= 0) {
        throw std::runtime_error(std::string(AppSettingsManager::kFileName) + ": \"" + key +
                                 "\" must be greater than 0");
    }
    return period;
}

bool isPeriodKey(std::string_view name) {
    return std::find(AppSettingsPeriodKeys.begin(), AppSettingsPeriodKeys.end(), name) !=
           AppSettingsPeriodKeys.end();
}

json loadSettingsFile(const std::filesystem::path& searchRoot) {
    json out;
    try {
        readJsonFile(AppSettingsManager::kFileName, out, searchRoot);
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    }
    return out;
}

}  // namespace

int InitAppSettings(AppSettingsManager& manager) {
    const json& root = manager.settingsJson_;
    AppSettings s;
    {
        std::lock_guard lock(manager.mutex_);
        s = manager.settings_;
    }
    const json& settings = member(root, "Settings");
    for (const auto& key : AppSettingsKeys) {
        const std::string name(key.name);
        const json& block = key.inLogBlock ? member(member(settings, "logSettings"), "log") : settings;
        const json& value = member(block, name.c_str());
        std::visit(
            [&](auto field) {
                using T = std::remove_reference_t<decltype(s.*field)>;
                if constexpr (std::is_same_v<T, std::int32_t>) {
                    s.*field = isPeriodKey(key.name) ? readPeriod(value, name.c_str())
                                                     : readNumber(value, name.c_str());
                } else {
                    s.*field = value.get<T>();
                }
            },
            key.field);
    }

    std::lock_guard lock(manager.mutex_);
    manager.settings_ = std::move(s);
    return 0;
}

AppSettingsManager& AppSettingsManager::getInstance() {
    // An initialisation that throws leaves no instance behind; the next call tries again.
    static AppSettingsManager instance;
    return instance;
}

AppSettingsManager::AppSettingsManager(const std::filesystem::path& searchRoot)
    : AppSettingsManager(loadSettingsFile(searchRoot)) {}

AppSettingsManager::AppSettingsManager(nlohmann::json settingsJson) : settingsJson_(std::move(settingsJson)) {
    InitAppSettings(*this);
}

AppSettings AppSettingsManager::getSettings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void AppSettingsManager::setSettings(const AppSettings& settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
}

}  // namespace vorn
