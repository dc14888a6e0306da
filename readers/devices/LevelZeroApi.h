#pragma once
// The Level Zero core and Sysman functions the discrete graphics reader calls, as one table of
// function pointers. Production resolves them by name from the system's loader at the first call,
// so the program starts and runs without it; tests hand the reader a table of their own.

#include <level_zero/zes_api.h>

namespace vorn::api {

struct LevelZeroApi {
    decltype(&::zeInit) init = nullptr;
    decltype(&::zeDriverGet) driverGet = nullptr;
    decltype(&::zeDeviceGet) deviceGet = nullptr;
    decltype(&::zeDeviceGetProperties) deviceGetProperties = nullptr;
    decltype(&::zesDevicePciGetProperties) devicePciGetProperties = nullptr;
    decltype(&::zesDeviceEnumPowerDomains) enumPowerDomains = nullptr;
    decltype(&::zesDeviceEnumFrequencyDomains) enumFrequencyDomains = nullptr;
    decltype(&::zesFrequencyGetProperties) frequencyGetProperties = nullptr;
    decltype(&::zesDeviceEnumTemperatureSensors) enumTemperatureSensors = nullptr;
    decltype(&::zesTemperatureGetProperties) temperatureGetProperties = nullptr;
    decltype(&::zesDeviceEnumFans) enumFans = nullptr;
    decltype(&::zesTemperatureGetState) temperatureGetState = nullptr;
    decltype(&::zesFrequencyGetState) frequencyGetState = nullptr;
    decltype(&::zesFrequencyOcGetFrequencyTarget) frequencyOcGetFrequencyTarget = nullptr;
    decltype(&::zesFrequencyOcGetTjMax) frequencyOcGetTjMax = nullptr;
    decltype(&::zesFanGetState) fanGetState = nullptr;
    decltype(&::zesPowerGetLimits) powerGetLimits = nullptr;
    decltype(&::zesPowerSetLimits) powerSetLimits = nullptr;

    // The system loader's functions, resolved once on the first call; null when the loader or one
    // of the functions is missing (the loader is never unloaded).
    static const LevelZeroApi* system();
};

}  // namespace vorn::api
