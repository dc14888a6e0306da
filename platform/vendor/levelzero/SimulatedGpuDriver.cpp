/*
 * Acts as a Level Zero driver whose devices are simulated discrete GPUs. A loader fetches function
 * tables through the exported getters, then calls the functions found there. The init call builds
 * the GPU model and one small object per device, power domain, frequency domain, sensor and fan;
 * the addresses of those objects are the handles that later calls take back. Those calls share one
 * locked state, which also holds result codes to inject by call name, and calls that need the
 * model report uninitialized until init has succeeded.
 */
#include "platform/vendor/levelzero/SimulatedGpuDriver.h"

#include <level_zero/ze_ddi.h>
#include <level_zero/zes_ddi.h>
#include <level_zero/zet_ddi.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/machine/DiscreteGpu.h"
#include "platform/machine/PlatformState.h"

// C linkage keeps the symbol name unmangled and default visibility exports it, so the functions
// can be looked up by name. What sits in the unnamed namespace is reachable only through the
// tables.
#define QUORL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using vorn::platform::DiscreteGpus;

// Stored in each object so that a handle of one sort passed to a call for another, such as a fan
// handle to a power call, is refused.
enum class Kind { Device, Power, Frequency, Temperature, Fan };

// Every handle the driver gives out is the address of one of these.
struct Object {
    Kind kind;
    // Index into the model's device list, shared by a device and the domains, sensors and fans
    // that belong to it.
    std::size_t device;
    // For a fan this is its index on the device; devices and power domains leave it 0.
    int type;  // frequency domain or sensor type
};

struct Driver {
    std::mutex mutex;  // guards everything below
    // Null until init succeeds, so it doubles as the initialized flag that the other calls test.
    std::unique_ptr<DiscreteGpus> gpus;
    // Must stay a container that does not move its elements on growth: handles are the addresses
    // of these objects. Appending to a deque keeps them in place, where a growing vector would
    // leave callers with dangling handles.
    std::deque<Object> objects;
    // Points at the device objects inside the deque, in model order, so that devices can be listed
    // without a scan.
    std::vector<Object*> devices;
    // Keyed by the exact call name that the entry points pass to the lookup; a name that none of
    // them uses has no effect.
    std::map<std::string, ze_result_t> failures;
    bool failuresRead = false;
};

Driver& driver() {
    static Driver* d = new Driver;  // lives as long as the process: the loader may call during exit
    return *d;
}

// The address of the one state object serves as the driver handle, so the value is the same on
// each call and can be checked by plain comparison.
ze_driver_handle_t driverHandle() {
    return reinterpret_cast<ze_driver_handle_t>(&driver());
}

// "call=code,..." from the environment; codes in any base strtoul reads.
void readFailures(Driver& d) {
    if (d.failuresRead) return;
    // Set before the variable is looked at, so a missing variable also counts as read and later
    // init calls do not parse again.
    d.failuresRead = true;
    const char* text = std::getenv("QUORL_DGPU_FAILURES");
    if (text == nullptr) return;
    std::string all(text);
    std::size_t start = 0;
    // With "zeInit=1,zesFanGetState=0x2" the first item ends at the comma at 8 and the next starts
    // at 9. The last item ends at the text's size, so the start then moves one past it and the
    // loop stops.
    while (start < all.size()) {
        std::size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        const std::string item = all.substr(start, end - start);
        // Items without an equals sign, empty ones included, are skipped. A code that does not
        // parse becomes 0, which is the success value and so injects nothing. If a name appears
        // twice, the later item wins.
        if (const auto eq = item.find('='); eq != std::string::npos)
            d.failures[item.substr(0, eq)] =
                static_cast<ze_result_t>(std::strtoul(item.c_str() + eq + 1, nullptr, 0));
        start = end + 1;
    }
}

ze_result_t injected(Driver& d, const char* call) {
    // The caller must hold the lock, since the exported setter can change the map from another
    // thread.
    const auto it = d.failures.find(call);
    return it == d.failures.end() ? ZE_RESULT_SUCCESS : it->second;
}

// The state of a handle of `kind`, or null for a foreign or stale handle.
Object* object(Driver& d, const void* handle, Kind kind) {
    // Only compares addresses and never reads through the handle, so an arbitrary pointer value is
    // rejected without being dereferenced. The cost is a linear scan per call.
    for (Object& o : d.objects) {
        if (&o == handle) return o.kind == kind ? &o : nullptr;
    }
    return nullptr;
}

// The lock, the injected failure and the handle check every call starts with.
#define ENTER(call, handle, kind)                                                  \
    Driver& d = driver();                                                          \
    std::lock_guard lock(d.mutex);                                                 \
    if (!d.gpus) return ZE_RESULT_ERROR_UNINITIALIZED;                             \
    if (const ze_result_t r = injected(d, call); r != ZE_RESULT_SUCCESS) return r; \
    Object* o = object(d, handle, kind);                                           \
    if (o == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;

// Two-step enumeration: a null array or a zero count asks for the total, otherwise at most that
// many handles are written. For three sensors, a count of 2 yields two handles and stays 2, while
// a count of 8 yields three and becomes 3.
template <class Handle>
ze_result_t list(Driver& d, std::size_t device, Kind kind, uint32_t* count, Handle* out) {
    if (count == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
    std::vector<Object*> found;
    // Handles come out in the order in which init appended them, so that order is what callers
    // see.
    for (Object& o : d.objects) {
        if (o.kind == kind && o.device == device) found.push_back(&o);
    }
    if (out == nullptr || *count == 0) {
        *count = static_cast<uint32_t>(found.size());
        return ZE_RESULT_SUCCESS;
    }
    const std::size_t n = std::min<std::size_t>(*count, found.size());
    for (std::size_t i = 0; i < n; ++i) out[i] = reinterpret_cast<Handle>(found[i]);
    *count = static_cast<uint32_t>(n);
    return ZE_RESULT_SUCCESS;
}

// ---------------------------------------------------------------- core

ze_result_t ZE_APICALL init(ze_init_flags_t) {
    // The loader calls this once to check the driver and again for the program: both succeed.
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    // Has to come before the lookup below, or a failure set for zeInit in the environment would
    // miss the first call.
    readFailures(d);
    // Tested ahead of the already-initialized shortcut, so an injected failure also applies to
    // repeated init calls.
    if (const ze_result_t r = injected(d, "zeInit"); r != ZE_RESULT_SUCCESS) return r;
    // Without this return a second init would append every object again and the enumerations would
    // report duplicates.
    if (d.gpus) return ZE_RESULT_SUCCESS;
    // The pointer is assigned only once construction has finished. If anything here throws, it
    // stays null, no objects have been added, and a later init can try again.
    try {
        const auto& profile = vorn::platform::MachineProfile::current();
        const auto state = vorn::platform::stateDirectory();
        d.gpus = std::make_unique<DiscreteGpus>(profile, vorn::platform::MachineClock::shared(state), state);
    } catch (const std::exception&) {
        return ZE_RESULT_ERROR_UNINITIALIZED;
    }
    // Creates the handles of each device. A device with two fans gets nine objects: one device,
    // one power domain, two frequency domains, three sensors and two fans.
    for (std::size_t i = 0; i < d.gpus->devices().size(); ++i) {
        d.objects.push_back({Kind::Device, i, 0});
        d.devices.push_back(&d.objects.back());
        d.objects.push_back({Kind::Power, i, 0});
        d.objects.push_back({Kind::Frequency, i, ZES_FREQ_DOMAIN_GPU});
        d.objects.push_back({Kind::Frequency, i, ZES_FREQ_DOMAIN_MEMORY});
        // The third sensor type is the one for which the temperature call returns the SoC reading.
        for (int sensor : {ZES_TEMP_SENSORS_GPU, ZES_TEMP_SENSORS_MEMORY, ZES_TEMP_SENSORS_GLOBAL_MIN})
            d.objects.push_back({Kind::Temperature, i, sensor});
        for (int fan = 0; fan < d.gpus->devices()[i].fans; ++fan) d.objects.push_back({Kind::Fan, i, fan});
    }
    return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL driverGet(uint32_t* count, ze_driver_handle_t* drivers) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    if (!d.gpus) return ZE_RESULT_ERROR_UNINITIALIZED;
    if (const ze_result_t r = injected(d, "zeDriverGet"); r != ZE_RESULT_SUCCESS) return r;
    if (count == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
    // There is exactly one driver, so the count ends as 1 either way; the handle is written only
    // when the caller supplied room for it.
    if (drivers != nullptr && *count > 0) {
        drivers[0] = driverHandle();
        *count = 1;
    } else {
        *count = 1;
    }
    return ZE_RESULT_SUCCESS;
}

// Touches no shared state, so it takes no lock and answers before init too. The handle is ignored,
// and an injected failure under this call's name is not looked up.
ze_result_t ZE_APICALL driverGetApiVersion(ze_driver_handle_t, ze_api_version_t* version) {
    if (version == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
    *version = ZE_API_VERSION_CURRENT;
    return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL driverGetProperties(ze_driver_handle_t, ze_driver_properties_t* properties) {
    if (properties == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
    // Clears just this member rather than the whole structure, which leaves the caller's type tag
    // and extension pointer as they were.
    std::memset(&properties->uuid, 0, sizeof properties->uuid);
    properties->driverVersion = 1;
    return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL deviceGet(ze_driver_handle_t handle, uint32_t* count, ze_device_handle_t* devices) {
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    if (!d.gpus) return ZE_RESULT_ERROR_UNINITIALIZED;
    if (const ze_result_t r = injected(d, "zeDeviceGet"); r != ZE_RESULT_SUCCESS) return r;
    // The driver handle is not one of the objects, so the common entry macro cannot check it and
    // the steps are written out here.
    if (handle != driverHandle()) return ZE_RESULT_ERROR_INVALID_NULL_HANDLE;
    if (count == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
    // Same count protocol as the enumeration template, served from the device list.
    if (devices == nullptr || *count == 0) {
        *count = static_cast<uint32_t>(d.devices.size());
        return ZE_RESULT_SUCCESS;
    }
    const std::size_t n = std::min<std::size_t>(*count, d.devices.size());
    for (std::size_t i = 0; i < n; ++i) devices[i] = reinterpret_cast<ze_device_handle_t>(d.devices[i]);
    *count = static_cast<uint32_t>(n);
    return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL deviceGetProperties(ze_device_handle_t handle, ze_device_properties_t* p) {
    // The macro declares the state, the lock and the object as locals, so it fits once per
    // function and the lock is held until return. The mutex is not recursive: code after it must
    // not call another entry point that locks.
    ENTER("zeDeviceGetProperties", handle, Kind::Device)
    if (p == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
    const auto& c = d.gpus->devices()[o->device];
    // Only the fields assigned here are written; the others keep whatever the caller put there.
    p->type = ZE_DEVICE_TYPE_GPU;
    p->vendorId = 0x7A11;
    p->deviceId = c.deviceId;
    p->coreClockRate = static_cast<uint32_t>(c.gpuMaxMhz);
    // The size limit truncates a long name instead of overrunning the array. The id is padded to
    // four hex digits, so 0x56A appears as 056A.
    std::snprintf(p->name, sizeof p->name, "Quorl simulated discrete GPU %04X", c.deviceId);
    return ZE_RESULT_SUCCESS;
}

// ---------------------------------------------------------------- Sysman

ze_result_t ZE_APICALL pciGetProperties(zes_device_handle_t handle, zes_pci_properties_t* p) {
    ENTER("zesDevicePciGetProperties", handle, Kind::Device)
    if (p == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
    const auto& c = d.gpus->devices()[o->device];
    // The PCI domain is fixed at 0; bus, device and function come from the model.
    p->address = {0, c.bus, c.device, c.function};
    p->haveBandwidthCounters = false;
    return ZE_RESULT_SUCCESS;
}

// Generates one enumeration entry point. The incoming handle must be a device, while the last
// argument selects which of its objects to list; the quoted name is the key for injected failures.
#define ENUMERATE(name, call, handleType, kind)                                                 \
    ze_result_t ZE_APICALL name(zes_device_handle_t handle, uint32_t* count, handleType* out) { \
        ENTER(call, handle, Kind::Device)                                                       \
        return list(d, o->device, kind, count, out);                                            \
    }
ENUMERATE(enumPowerDomains, "zesDeviceEnumPowerDomains", zes_pwr_handle_t, Kind::Power)
ENUMERATE(enumFrequencyDomains, "zesDeviceEnumFrequencyDomains", zes_freq_handle_t, Kind::Frequency)
ENUMERATE(enumTemperatureSensors, "zesDeviceEnumTemperatureSensors", zes_temp_handle_t, Kind::Temperature)
ENUMERATE(enumFans, "zesDeviceEnumFans", zes_fan_handle_t, Kind::Fan)

ze_result_t ZE_APICALL frequencyGetProperties(zes_freq_handle_t handle, zes_freq_properties_t* p) {
    ENTER("zesFrequencyGetProperties", handle, Kind::Frequency)
    if (p == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
    const auto& c = d.gpus->devices()[o->device];
    p->type = static_cast<zes_freq_domain_t>(o->type);
    p->onSubdevice = false;
    // Memory runs at a single clock in this model, so its minimum and maximum are equal; only the
    // GPU domain has a range.
    p->min = o->type == ZES_FREQ_DOMAIN_GPU ? c.gpuMinMhz : c.memoryMhz;
    p->max = o->type == ZES_FREQ_DOMAIN_GPU ? c.gpuMaxMhz : c.memoryMhz;
    return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL frequencyGetState(zes_freq_handle_t handle, zes_freq_state_t* state) {
    ENTER("zesFrequencyGetState", handle, Kind::Frequency)
    if (state == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
    const auto& c = d.gpus->devices()[o->device];
    // Only the GPU clock needs a live reading; the memory clock is a constant of the device.
    const double actual = o->type == ZES_FREQ_DOMAIN_GPU ? d.gpus->reading(o->device).gpuMhz : c.memoryMhz;
    state->actual = actual;
    // No request is tracked: the GPU domain reports its maximum here and as the TDP clock, and its
    // minimum as the efficient one.
    state->request = o->type == ZES_FREQ_DOMAIN_GPU ? c.gpuMaxMhz : c.memoryMhz;
    state->tdp = state->request;
    state->efficient = o->type == ZES_FREQ_DOMAIN_GPU ? c.gpuMinMhz : c.memoryMhz;
    // A negative voltage tells the caller that the value is not known.
    state->currentVoltage = -1;
    return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL frequencyOcGetFrequencyTarget(zes_freq_handle_t handle, double* mhz) {
    ENTER("zesFrequencyOcGetFrequencyTarget", handle, Kind::Frequency)
    if (mhz == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
    // The target exists for the GPU domain alone and equals the maximum that the properties call
    // reports.
    if (o->type != ZES_FREQ_DOMAIN_GPU) return ZE_RESULT_ERROR_UNSUPPORTED_FEATURE;
    *mhz = d.gpus->devices()[o->device].gpuMaxMhz;
    return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL frequencyOcGetTjMax(zes_freq_handle_t handle, double* celsius) {
    ENTER("zesFrequencyOcGetTjMax", handle, Kind::Frequency)
    if (celsius == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
    // A memory domain handle is valid but has no such limit, hence unsupported rather than an
    // invalid handle.
    if (o->type != ZES_FREQ_DOMAIN_GPU) return ZE_RESULT_ERROR_UNSUPPORTED_FEATURE;
    *celsius = d.gpus->devices()[o->device].tjMaxC;
    return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL temperatureGetProperties(zes_temp_handle_t handle, zes_temp_properties_t* p) {
    ENTER("zesTemperatureGetProperties", handle, Kind::Temperature)
    if (p == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
    p->type = static_cast<zes_temp_sensors_t>(o->type);
    p->onSubdevice = false;
    // One limit per device, so its three sensors report the same maximum.
    p->maxTemperature = d.gpus->devices()[o->device].tjMaxC;
    return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL temperatureGetState(zes_temp_handle_t handle, double* celsius) {
    ENTER("zesTemperatureGetState", handle, Kind::Temperature)
    if (celsius == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
    // Takes one reading and picks a field by sensor type; a type that is neither GPU nor memory
    // gets the SoC temperature.
    const auto r = d.gpus->reading(o->device);
    *celsius = o->type == ZES_TEMP_SENSORS_GPU      ? r.gpuC
               : o->type == ZES_TEMP_SENSORS_MEMORY ? r.memoryC
                                                    : r.socC;
    return ZE_RESULT_SUCCESS;
}

// The speed is kept per device and the fan's own index is not used, so the fans of one device
// report the same value.
ze_result_t ZE_APICALL fanGetState(zes_fan_handle_t handle, zes_fan_speed_units_t units, int32_t* speed) {
    ENTER("zesFanGetState", handle, Kind::Fan)
    if (speed == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
    // Only RPM is available; a request for percent is refused rather than converted.
    if (units != ZES_FAN_SPEED_UNITS_RPM) return ZE_RESULT_ERROR_UNSUPPORTED_FEATURE;
    *speed = d.gpus->reading(o->device).fanRpm;
    return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL powerGetLimits(zes_pwr_handle_t handle, zes_power_sustained_limit_t* sustained,
                                      zes_power_burst_limit_t* burst, zes_power_peak_limit_t* peak) {
    ENTER("zesPowerGetLimits", handle, Kind::Power)
    const auto l = d.gpus->limits(o->device);
    // Each output pointer is optional, so a caller can ask for just one group; passing three nulls
    // still succeeds.
    if (sustained != nullptr) *sustained = {l.pl1Enabled != 0, l.pl1Mw, l.pl1IntervalMs};
    if (burst != nullptr) *burst = {l.pl2Enabled != 0, l.pl2Mw};
    if (peak != nullptr) *peak = {l.pl4AcMw, l.pl4DcMw};
    return ZE_RESULT_SUCCESS;
}

ze_result_t ZE_APICALL powerSetLimits(zes_pwr_handle_t handle, const zes_power_sustained_limit_t* sustained,
                                      const zes_power_burst_limit_t* burst,
                                      const zes_power_peak_limit_t* peak) {
    // The arguments are checked together before anything is applied, so one bad group rejects the
    // whole call. Negative values are refused, except that the DC peak may also be -1.
    ENTER("zesPowerSetLimits", handle, Kind::Power)
    if ((sustained != nullptr && (sustained->power < 0 || sustained->interval < 0)) ||
        (burst != nullptr && burst->power < 0) ||
        (peak != nullptr && (peak->powerAC < 0 || peak->powerDC < -1)))
        return ZE_RESULT_ERROR_INVALID_ARGUMENT;
    // Starts from the current limits so that groups passed as null keep their values. The lock is
    // held from this read to the write below, so two callers cannot overwrite each other's groups.
    auto l = d.gpus->limits(o->device);
    // The values are positional and must follow the field order of the limits structure. A new
    // sustained limit replaces the first three, and the burst and peak values are carried over
    // from the old copy.
    if (sustained != nullptr)
        l = {sustained->enabled ? 1 : 0,
             sustained->power,
             sustained->interval,
             l.pl2Enabled,
             l.pl2Mw,
             l.pl4AcMw,
             l.pl4DcMw};
    if (burst != nullptr) {
        l.pl2Enabled = burst->enabled ? 1 : 0;
        l.pl2Mw = burst->power;
    }
    // Peak limits carry no enabled flag, so only the two values are copied.
    if (peak != nullptr) {
        l.pl4AcMw = peak->powerAC;
        l.pl4DcMw = peak->powerDC;
    }
    // The merged limits go to the model in one call, and an exception from it must not cross the C
    // interface, so it is reported as missing permission.
    try {
        d.gpus->setLimits(o->device, l);
    } catch (const std::exception&) {
        return ZE_RESULT_ERROR_INSUFFICIENT_PERMISSIONS;
    }
    return ZE_RESULT_SUCCESS;
}

// A table the driver does not fill stays zero: the loader then has nothing of ours to call there.
template <class Table>
ze_result_t zeroTable(Table* table) {
    // Checked here so that the getters can write to the table once this returns success.
    if (table == nullptr) return ZE_RESULT_ERROR_INVALID_NULL_POINTER;
    std::memset(static_cast<void*>(table), 0, sizeof *table);
    return ZE_RESULT_SUCCESS;
}

}  // namespace

// Sets or clears an injected result at run time; success removes the entry. It works before init,
// but the first init then reads the environment, whose entries replace those of the same name.
QUORL_EXPORT void quorlDgpuFail(const char* call, ze_result_t code) {
    if (call == nullptr) return;
    Driver& d = driver();
    std::lock_guard lock(d.mutex);
    if (code == ZE_RESULT_SUCCESS)
        d.failures.erase(call);
    else
        d.failures[call] = code;
}

// ---------------------------------------------------------------- the loader's table getters

QUORL_EXPORT ze_result_t ZE_APICALL zeGetGlobalProcAddrTable(ze_api_version_t, ze_global_dditable_t* t) {
    // Clearing first leaves any entry not assigned below null. The requested version is ignored.
    // No init check is possible here, because this table is how the loader obtains the init
    // function.
    if (const ze_result_t r = zeroTable(t); r != ZE_RESULT_SUCCESS) return r;
    t->pfnInit = init;
    return ZE_RESULT_SUCCESS;
}

QUORL_EXPORT ze_result_t ZE_APICALL zeGetDriverProcAddrTable(ze_api_version_t, ze_driver_dditable_t* t) {
    if (const ze_result_t r = zeroTable(t); r != ZE_RESULT_SUCCESS) return r;
    t->pfnGet = driverGet;
    t->pfnGetApiVersion = driverGetApiVersion;
    t->pfnGetProperties = driverGetProperties;
    return ZE_RESULT_SUCCESS;
}

QUORL_EXPORT ze_result_t ZE_APICALL zeGetDeviceProcAddrTable(ze_api_version_t, ze_device_dditable_t* t) {
    if (const ze_result_t r = zeroTable(t); r != ZE_RESULT_SUCCESS) return r;
    t->pfnGet = deviceGet;
    t->pfnGetProperties = deviceGetProperties;
    return ZE_RESULT_SUCCESS;
}

QUORL_EXPORT ze_result_t ZE_APICALL zesGetDeviceProcAddrTable(ze_api_version_t, zes_device_dditable_t* t) {
    // Entries beyond the PCI query and the four enumerations stay null.
    if (const ze_result_t r = zeroTable(t); r != ZE_RESULT_SUCCESS) return r;
    t->pfnPciGetProperties = pciGetProperties;
    t->pfnEnumPowerDomains = enumPowerDomains;
    t->pfnEnumFrequencyDomains = enumFrequencyDomains;
    t->pfnEnumTemperatureSensors = enumTemperatureSensors;
    t->pfnEnumFans = enumFans;
    return ZE_RESULT_SUCCESS;
}

QUORL_EXPORT ze_result_t ZE_APICALL zesGetFrequencyProcAddrTable(ze_api_version_t,
                                                                 zes_frequency_dditable_t* t) {
    // Handles for these calls come from the frequency enumeration in the device table.
    if (const ze_result_t r = zeroTable(t); r != ZE_RESULT_SUCCESS) return r;
    t->pfnGetProperties = frequencyGetProperties;
    t->pfnGetState = frequencyGetState;
    t->pfnOcGetFrequencyTarget = frequencyOcGetFrequencyTarget;
    t->pfnOcGetTjMax = frequencyOcGetTjMax;
    return ZE_RESULT_SUCCESS;
}

QUORL_EXPORT ze_result_t ZE_APICALL zesGetTemperatureProcAddrTable(ze_api_version_t,
                                                                   zes_temperature_dditable_t* t) {
    if (const ze_result_t r = zeroTable(t); r != ZE_RESULT_SUCCESS) return r;
    t->pfnGetProperties = temperatureGetProperties;
    t->pfnGetState = temperatureGetState;
    return ZE_RESULT_SUCCESS;
}

QUORL_EXPORT ze_result_t ZE_APICALL zesGetFanProcAddrTable(ze_api_version_t, zes_fan_dditable_t* t) {
    if (const ze_result_t r = zeroTable(t); r != ZE_RESULT_SUCCESS) return r;
    t->pfnGetState = fanGetState;
    return ZE_RESULT_SUCCESS;
}

QUORL_EXPORT ze_result_t ZE_APICALL zesGetPowerProcAddrTable(ze_api_version_t, zes_power_dditable_t* t) {
    // The only table here with a call that changes the model; the others just read it.
    if (const ze_result_t r = zeroTable(t); r != ZE_RESULT_SUCCESS) return r;
    t->pfnGetLimits = powerGetLimits;
    t->pfnSetLimits = powerSetLimits;
    return ZE_RESULT_SUCCESS;
}

// Defines an exported getter that succeeds with an empty table. To support a call from one of
// these groups, replace its line with a getter that fills the table, as above.
#define ZERO_TABLE(getter, table)                                            \
    QUORL_EXPORT ze_result_t ZE_APICALL getter(ze_api_version_t, table* t) { \
        return zeroTable(t);                                                 \
    }
// The first argument becomes the exported symbol, so it must match the name the loader looks up,
// and the second must be that getter's table type, since its size decides how much is cleared.
ZERO_TABLE(zeGetDeviceExpProcAddrTable, ze_device_exp_dditable_t)
ZERO_TABLE(zeGetContextProcAddrTable, ze_context_dditable_t)
ZERO_TABLE(zeGetCommandQueueProcAddrTable, ze_command_queue_dditable_t)
ZERO_TABLE(zeGetCommandListProcAddrTable, ze_command_list_dditable_t)
ZERO_TABLE(zeGetImageProcAddrTable, ze_image_dditable_t)
ZERO_TABLE(zeGetImageExpProcAddrTable, ze_image_exp_dditable_t)
ZERO_TABLE(zeGetFenceProcAddrTable, ze_fence_dditable_t)
ZERO_TABLE(zeGetEventPoolProcAddrTable, ze_event_pool_dditable_t)
ZERO_TABLE(zeGetEventProcAddrTable, ze_event_dditable_t)
ZERO_TABLE(zeGetEventExpProcAddrTable, ze_event_exp_dditable_t)
ZERO_TABLE(zeGetModuleProcAddrTable, ze_module_dditable_t)
ZERO_TABLE(zeGetModuleBuildLogProcAddrTable, ze_module_build_log_dditable_t)
ZERO_TABLE(zeGetKernelProcAddrTable, ze_kernel_dditable_t)
ZERO_TABLE(zeGetKernelExpProcAddrTable, ze_kernel_exp_dditable_t)
ZERO_TABLE(zeGetSamplerProcAddrTable, ze_sampler_dditable_t)
ZERO_TABLE(zeGetPhysicalMemProcAddrTable, ze_physical_mem_dditable_t)
ZERO_TABLE(zeGetMemProcAddrTable, ze_mem_dditable_t)
ZERO_TABLE(zeGetVirtualMemProcAddrTable, ze_virtual_mem_dditable_t)
ZERO_TABLE(zeGetFabricVertexExpProcAddrTable, ze_fabric_vertex_exp_dditable_t)
ZERO_TABLE(zeGetFabricEdgeExpProcAddrTable, ze_fabric_edge_exp_dditable_t)
ZERO_TABLE(zesGetDriverProcAddrTable, zes_driver_dditable_t)
ZERO_TABLE(zesGetSchedulerProcAddrTable, zes_scheduler_dditable_t)
ZERO_TABLE(zesGetPerformanceFactorProcAddrTable, zes_performance_factor_dditable_t)
ZERO_TABLE(zesGetEngineProcAddrTable, zes_engine_dditable_t)
ZERO_TABLE(zesGetStandbyProcAddrTable, zes_standby_dditable_t)
ZERO_TABLE(zesGetFirmwareProcAddrTable, zes_firmware_dditable_t)
ZERO_TABLE(zesGetMemoryProcAddrTable, zes_memory_dditable_t)
ZERO_TABLE(zesGetFabricPortProcAddrTable, zes_fabric_port_dditable_t)
ZERO_TABLE(zesGetPsuProcAddrTable, zes_psu_dditable_t)
ZERO_TABLE(zesGetLedProcAddrTable, zes_led_dditable_t)
ZERO_TABLE(zesGetRasProcAddrTable, zes_ras_dditable_t)
ZERO_TABLE(zesGetDiagnosticsProcAddrTable, zes_diagnostics_dditable_t)
ZERO_TABLE(zetGetDeviceProcAddrTable, zet_device_dditable_t)
ZERO_TABLE(zetGetContextProcAddrTable, zet_context_dditable_t)
ZERO_TABLE(zetGetCommandListProcAddrTable, zet_command_list_dditable_t)
ZERO_TABLE(zetGetModuleProcAddrTable, zet_module_dditable_t)
ZERO_TABLE(zetGetKernelProcAddrTable, zet_kernel_dditable_t)
ZERO_TABLE(zetGetMetricGroupProcAddrTable, zet_metric_group_dditable_t)
ZERO_TABLE(zetGetMetricGroupExpProcAddrTable, zet_metric_group_exp_dditable_t)
ZERO_TABLE(zetGetMetricProcAddrTable, zet_metric_dditable_t)
ZERO_TABLE(zetGetMetricStreamerProcAddrTable, zet_metric_streamer_dditable_t)
ZERO_TABLE(zetGetMetricQueryPoolProcAddrTable, zet_metric_query_pool_dditable_t)
ZERO_TABLE(zetGetMetricQueryProcAddrTable, zet_metric_query_dditable_t)
ZERO_TABLE(zetGetTracerExpProcAddrTable, zet_tracer_exp_dditable_t)
ZERO_TABLE(zetGetDebugProcAddrTable, zet_debug_dditable_t)
