/*
 * Fills a table of Level Zero function pointers from the system's loader library and hands out one
 * shared copy. The work happens on the first call of system(), and its outcome, a full table or
 * null, is kept for the rest of the program.
 */
#include "readers/devices/LevelZeroApi.h"

#include "platform/win/Modules.h"

namespace vorn::api {
namespace {

template <class Function>
bool resolve(win::HMODULE module, const char* name, Function& function) {
    // The pointer type comes from the table field, so the compiler cannot check it against the
    // export: a field declared with the wrong signature would still resolve.
    function = reinterpret_cast<Function>(win::GetProcAddress(module, name));
    return function != nullptr;
}

const LevelZeroApi* loadSystem() {
    // Static, because the returned pointer must outlive this call. The library is not released,
    // which keeps the stored functions valid.
    static LevelZeroApi api;
    win::HMODULE loader = win::LoadLibraryA("ze_loader.dll");
    if (loader == nullptr) return nullptr;
    const bool complete =
        resolve(loader, "zeInit", api.init) && resolve(loader, "zeDriverGet", api.driverGet) &&
        resolve(loader, "zeDeviceGet", api.deviceGet) &&
        resolve(loader, "zeDeviceGetProperties", api.deviceGetProperties) &&
        resolve(loader, "zesDevicePciGetProperties", api.devicePciGetProperties) &&
        resolve(loader, "zesDeviceEnumPowerDomains", api.enumPowerDomains) &&
        resolve(loader, "zesDeviceEnumFrequencyDomains", api.enumFrequencyDomains) &&
        resolve(loader, "zesFrequencyGetProperties", api.frequencyGetProperties) &&
        resolve(loader, "zesDeviceEnumTemperatureSensors", api.enumTemperatureSensors) &&
        resolve(loader, "zesTemperatureGetProperties", api.temperatureGetProperties) &&
        resolve(loader, "zesDeviceEnumFans", api.enumFans) &&
        resolve(loader, "zesTemperatureGetState", api.temperatureGetState) &&
        resolve(loader, "zesFrequencyGetState", api.frequencyGetState) &&
        resolve(loader, "zesFrequencyOcGetFrequencyTarget", api.frequencyOcGetFrequencyTarget) &&
        resolve(loader, "zesFrequencyOcGetTjMax", api.frequencyOcGetTjMax) &&
        resolve(loader, "zesFanGetState", api.fanGetState) &&
        resolve(loader, "zesPowerGetLimits", api.powerGetLimits) &&
        resolve(loader, "zesPowerSetLimits", api.powerSetLimits);
    // All or nothing: the chain stops at the first missing export, and the partly filled table is
    // not handed out. Callers with a non-null table need not test single entries.
    return complete ? &api : nullptr;
}

}  // namespace

const LevelZeroApi* LevelZeroApi::system() {
    // Initialised once even when threads race for it. A null result is remembered too, so a failed
    // load is not tried again.
    static const LevelZeroApi* const api = loadSystem();
    return api;
}

}  // namespace vorn::api
