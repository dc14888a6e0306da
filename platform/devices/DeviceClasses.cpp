/*
 * Answers device class walks and devnode queries from simulated devices, taken from an override or
 * else from the machine profile. SetupDiGetClassDevsW copies a class's members into a set and
 * returns the set's address as the handle. SetupDiEnumDeviceInfo then hands out each member's
 * devnode, for CM_Get_Device_IDW, and its index, which SetupDiGetDevicePropertyW reads back. A set
 * lasts until it is destroyed, while devnode numbers outlive it. One mutex guards all of this
 * except the two atomic counters.
 */
#include "platform/devices/DeviceClasses.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/machine/MachineProfile.h"
#include "platform/win/Modules.h"
#include "platform/win/Power.h"
#include "platform/win/WideText.h"

namespace vorn::platform::devices {
namespace {

// The root of the simulated device tree, and the first devnode handed to a class member.
constexpr win::DEVINST kRootDevInst = 1;

// The two vectors run in parallel: devInsts[i] is the devnode of devices[i], so they must keep the
// same length and order.
struct ClassDeviceSet {
    std::vector<SimulatedClassDevice> devices;  // taken when the set was built, as Windows does
    std::vector<win::DEVINST> devInsts;
};

struct DeviceClassState {
    std::mutex mutex;  // guards everything below
    // Searched from the start by GUID equality; setSimulatedDeviceClass keeps at most one entry
    // per class.
    std::vector<std::pair<win::GUID, std::vector<SimulatedClassDevice>>> overrides;
    // The key is the address of the owned set. Looking a handle up here rejects an unknown one
    // without dereferencing it.
    std::map<void*, std::unique_ptr<ClassDeviceSet>> sets;
    std::map<win::DEVINST, std::wstring> instanceIds;  // every devnode a set handed out
    win::DEVINST nextDevInst = kRootDevInst + 1;
};

DeviceClassState& state() {
    static DeviceClassState instance;
    return instance;
}

std::atomic<std::uint64_t> reenumerations{0};
std::atomic<std::uint64_t> classWalks{0};

// The profile's PCI functions that name `classGuid` as their "setup_class".
std::vector<SimulatedClassDevice> profileMembers(const win::GUID& classGuid) {
    std::vector<SimulatedClassDevice> out;
    const auto& profile = MachineProfile::current();
    // value() returns a copy, which this reference keeps alive to the end of the function, so the
    // iterators into it stay valid.
    const auto& pci = profile.raw().value("pci", nlohmann::json::object());
    for (const auto& dev : profile.pciDevices()) {
        const auto it = pci.find(dev.key);
        if (it == pci.end() || !it->is_object()) continue;
        const auto cls = it->find("setup_class");
        win::GUID guid{};
        // The order of the tests matters: the entry must exist and be text before it is parsed,
        // and guid is compared after guidFromText has filled it.
        if (cls == it->end() || !cls->is_string() || !win::guidFromText(cls->get<std::string>(), guid) ||
            !(guid == classGuid))
            continue;
        SimulatedClassDevice d;
        char id[96];
        // Vendor 0x1234, device 0x5678 at bus 3, device 0, function 0 gives
        // PCI\VEN_1234&DEV_5678\3&030000. The position at the end keeps two identical cards apart,
        // which matters because devnodes are assigned by identifier.
        std::snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_%04X\\%u&%02X%02X%02X", dev.vendorId, dev.deviceId,
                      dev.bus, dev.bus, dev.device, dev.function);
        d.instanceId = win::utf8ToWide(id);
        const auto location = it->find("location");
        // A missing location gets a text built from the PCI address. One that is present but not
        // text, such as null, sets none, and the property query then answers ERROR_NOT_FOUND.
        if (location == it->end()) {
            d.location =
                win::utf8ToWide("PCI bus " + std::to_string(dev.bus) + ", device " +
                                std::to_string(dev.device) + ", function " + std::to_string(dev.function));
        } else if (location->is_string()) {
            d.location = win::utf8ToWide(location->get<std::string>());
        }
        out.push_back(std::move(d));
    }
    return out;
}

void registerSetupApiModule() {
    // The initializer of a local static runs once even with concurrent callers, so the module is
    // registered a single time however often this is called.
    static const bool registered = [] {
        win::registerBuiltinModule(
            "setupapi.dll",
            {{"SetupDiGetDevicePropertyW", reinterpret_cast<win::FARPROC>(&win::SetupDiGetDevicePropertyW)}});
        return true;
    }();
    (void)registered;
}

// Programs look the property function up before their first walk.
const bool moduleRegistered = (registerSetupApiModule(), true);

}  // namespace

// An empty list is an override too: it makes the class look empty instead of falling back to the
// profile. Sets already built keep their own copy of the devices.
void setSimulatedDeviceClass(const win::GUID& classGuid, std::vector<SimulatedClassDevice> devices) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& [guid, members] : s.overrides) {
        if (guid == classGuid) {
            members = std::move(devices);
            return;
        }
    }
    s.overrides.emplace_back(classGuid, std::move(devices));
}

// Classes go back to the profile's members; open sets and assigned devnode numbers stay.
void clearSimulatedDeviceClasses() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.overrides.clear();
}

std::vector<SimulatedClassDevice> simulatedDeviceClass(const win::GUID& classGuid) {
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        // The inner scope ends the lock before the profile is read; an override is copied out
        // while the lock is still held.
        for (const auto& [guid, members] : s.overrides) {
            if (guid == classGuid) return members;
        }
    }
    try {
        return profileMembers(classGuid);
    } catch (const std::exception&) {
        return {};  // a profile that cannot be read presents no devices
    }
}

std::uint64_t reenumerationCount() {
    return reenumerations.load();
}
std::uint64_t classWalkCount() {
    return classWalks.load();
}

namespace detail {

bool destroyClassDeviceSet(win::HDEVINFO set) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Erasing the entry also frees the set. An unknown handle, or one destroyed before, gives
    // false.
    return s.sets.erase(set) != 0;
}

}  // namespace detail

}  // namespace vorn::platform::devices

namespace vorn::win {

using platform::devices::ClassDeviceSet;
using platform::devices::state;

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR, HWND, DWORD flags) {
    (void)platform::devices::moduleRegistered;
    platform::devices::registerSetupApiModule();
    // Interface enumeration is the same for both character sets.
    if (classGuid != nullptr && (flags & DIGCF_DEVICEINTERFACE) != 0)
        return SetupDiGetClassDevsA(classGuid, nullptr, nullptr, flags);
    // A walk needs one class to look up, so a missing GUID or a request for all classes is
    // refused.
    if (classGuid == nullptr || (flags & (DIGCF_DEVICEINTERFACE | DIGCF_ALLCLASSES)) != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    ++platform::devices::classWalks;
    auto set = std::make_unique<ClassDeviceSet>();
    // Must come before the lock below, because simulatedDeviceClass takes the same mutex, which is
    // not recursive.
    set->devices = platform::devices::simulatedDeviceClass(*classGuid);
    auto& s = state();
    std::lock_guard lock(s.mutex);
    for (const auto& d : set->devices) {
        // One devnode per instance identifier, as long as the process runs.
        DEVINST inst = 0;
        // The map is keyed by devnode, so finding an identifier takes a full scan. Zero can mean
        // "not found" because assigned numbers start at 2: two new devices get 2 and 3, and a
        // later walk finds the same numbers again.
        for (const auto& [n, id] : s.instanceIds) {
            if (id == d.instanceId) inst = n;
        }
        if (inst == 0) {
            inst = s.nextDevInst++;
            s.instanceIds.emplace(inst, d.instanceId);
        }
        set->devInsts.push_back(inst);
    }
    // Read before the move, which leaves the unique_ptr null.
    void* handle = set.get();
    s.sets.emplace(handle, std::move(set));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, SP_DEVINFO_DATA* deviceInfo) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const auto it = s.sets.find(set);
    if (it == s.sets.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The caller must set cbSize before the call, as with the Windows function.
    if (deviceInfo == nullptr || deviceInfo->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // This is how a walk ends; a class without members still gets a valid set and stops here at
    // index 0.
    if (memberIndex >= it->second->devices.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    deviceInfo->ClassGuid = GUID{};
    deviceInfo->DevInst = it->second->devInsts[memberIndex];
    // Carries the member index to SetupDiGetDevicePropertyW, so callers must pass the structure
    // back unchanged and with the same set.
    deviceInfo->Reserved = memberIndex;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL SetupDiGetDevicePropertyW(HDEVINFO set, SP_DEVINFO_DATA* deviceInfo, const DEVPROPKEY* key,
                               DEVPROPTYPE* type, BYTE* buffer, DWORD bufferSize, DWORD* requiredSize,
                               DWORD flags) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const auto it = s.sets.find(set);
    if (it == s.sets.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Reserved comes back from the caller, so it is checked against this set's size before it is
    // used as an index.
    if (deviceInfo == nullptr || deviceInfo->cbSize != sizeof(SP_DEVINFO_DATA) || key == nullptr ||
        type == nullptr || flags != 0 || deviceInfo->Reserved >= it->second->devices.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto& device = it->second->devices[deviceInfo->Reserved];
    // Location is the one property served; any other key, or a device without a location, is
    // reported as not found.
    if (!(key->fmtid == DEVPKEY_Device_LocationInfo.fmtid) || key->pid != DEVPKEY_Device_LocationInfo.pid ||
        !device.location) {
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }
    const std::wstring& text = *device.location;
    // Counted in bytes with the NUL, and stored before the buffer is checked, so a first call with
    // no buffer learns the size to allocate.
    const auto needed = static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR));
    if (requiredSize != nullptr) *requiredSize = needed;
    *type = DEVPROP_TYPE_STRING;
    if (buffer == nullptr || bufferSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, text.c_str(), needed);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

CONFIGRET CM_Get_Device_IDW(DEVINST device, WCHAR* buffer, ULONG length, ULONG flags) {
    if (buffer == nullptr) return CR_INVALID_POINTER;
    if (flags != 0) return CR_INVALID_FLAG;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const auto it = s.instanceIds.find(device);
    if (it == s.instanceIds.end()) return CR_INVALID_DEVNODE;
    // length counts characters, not bytes, and includes the NUL: a 30-character identifier needs
    // at least 31. A buffer that is too small is left untouched.
    if (it->second.size() + 1 > length) return CR_BUFFER_SMALL;
    std::copy(it->second.begin(), it->second.end(), buffer);
    buffer[it->second.size()] = L'\0';
    return CR_SUCCESS;
}

CONFIGRET CM_Locate_DevNodeW(DEVINST* device, DEVINSTID_W deviceId, ULONG flags) {
    if (device == nullptr) return CR_INVALID_POINTER;
    if (flags != CM_LOCATE_DEVNODE_NORMAL) return CR_INVALID_FLAG;
    // A null or empty identifier means the root; looking up any other device by identifier is not
    // supported.
    if (deviceId != nullptr && *deviceId != L'\0') return CR_NO_SUCH_DEVNODE;
    *device = platform::devices::kRootDevInst;
    return CR_SUCCESS;
}

CONFIGRET CM_Reenumerate_DevNode(DEVINST device, ULONG flags) {
    if (flags != CM_REENUMERATE_NORMAL) return CR_INVALID_FLAG;
    // The root is not in instanceIds, so it is accepted without a lookup; other devnodes must have
    // been handed out by a walk.
    if (device != platform::devices::kRootDevInst) {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        if (s.instanceIds.count(device) == 0) return CR_INVALID_DEVNODE;
    }
    // Counting is the whole effect: the device list does not change.
    ++platform::devices::reenumerations;
    return CR_SUCCESS;
}

}  // namespace vorn::win
