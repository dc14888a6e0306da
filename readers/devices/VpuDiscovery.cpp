/*
 * Finds the PCI location of a device of one setup class by its vendor and device identifiers, and
 * keeps asking the system to re-enumerate its devices. Detection walks the present devices of the
 * class, packs each location text into one word, reads the identifiers at that location and stores
 * a match in an atomic, so the accessors need no lock. The re-enumeration loop runs on its own
 * thread, and the destructor ends it through the stop flag, the mutex and the condition variable.
 */
#include "readers/devices/VpuDiscovery.h"

#include <cstdio>
#include <cwctype>
#include <iostream>
#include <stdexcept>

#include "hardware/PlexaAccess.h"
#include "platform/devices/DeviceClasses.h"
#include "platform/win/Modules.h"
#include "platform/win/Power.h"
#include "platform/win/Resources.h"

namespace vorn::api {
namespace {

// {F01A9D53-3FF6-48D2-9F97-C8A7004BE10C}
constexpr win::GUID kVpuClass = {
    0xF01A9D53, 0x3FF6, 0x48D2, {0x9F, 0x97, 0xC8, 0xA7, 0x00, 0x4B, 0xE1, 0x0C}};
constexpr std::size_t kPropertyBufferBytes = 8192;
constexpr std::size_t kInstanceIdChars = 260;

// The first run of decimal digits of `token` as a signed 32-bit number.
std::int32_t firstNumber(std::wstring_view token) {
    const auto begin = token.find_first_of(L"0123456789");
    if (begin == std::wstring_view::npos) throw std::invalid_argument("stoi");
    auto end = token.find_first_not_of(L"0123456789", begin);
    if (end == std::wstring_view::npos) end = token.size();
    std::int64_t value = 0;
    for (std::size_t i = begin; i < end; ++i) {
        value = value * 10 + (token[i] - L'0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the run of
        // digits is.
        if (value > INT32_MAX) throw std::out_of_range("stoi");
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<std::uint32_t> parseDeviceLocation(std::wstring_view text) {
    // The caller passes its whole zero-filled buffer, so the text is cut at the first null;
    // otherwise the fill would count as part of the last token.
    text = text.substr(0, text.find(L'\0'));
    std::uint32_t packed = 0;
    bool found = false;
    std::size_t start = 0;
    // Parts end at each comma; an empty rest after the last comma is no part.
    while (start < text.size()) {
        auto end = text.find(L',', start);
        if (end == std::wstring_view::npos) end = text.size();
        std::wstring token(text.substr(start, end - start));
        for (auto& c : token) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
        // The number is read before the kind is known, so a part of an unknown kind, or an empty
        // one between two commas, also throws when it has no digits.
        const auto number = static_cast<std::uint32_t>(firstNumber(token));
        if (token.find(L"bus") != std::wstring::npos) {
            // Each field is cleared before it is set, so a repeated part replaces the earlier one.
            // "PCI bus 3, device 11, function 1" gives 0x03, then 0x0B03, then 0x2B03.
            packed = (packed & ~0xFFu) | (number & 0xFF);
            found = true;
        } else if (token.find(L"device") != std::wstring::npos) {
            packed = (packed & ~(0x1Fu << 8)) | ((number & 0x1F) << 8);
        } else if (token.find(L"function") != std::wstring::npos) {
            packed = (packed & ~(0x7u << 13)) | ((number & 0x7) << 13);
        }
        start = end + 1;
    }
    // Only the bus is required; a missing device or function stays 0.
    if (!found) return std::nullopt;
    return packed;
}

std::vector<std::uint32_t> enumerateVpuLocations(std::string_view exceptionText) {
    std::vector<std::uint32_t> locations;
    // Looked up at run time in the library as already loaded; GetModuleHandleW does not load it.
    const auto getProperty = reinterpret_cast<win::SetupDiGetDevicePropertyWFunction>(
        win::GetProcAddress(win::GetModuleHandleW(L"Setupapi.dll"), "SetupDiGetDevicePropertyW"));
    if (getProperty == nullptr) return locations;  // without the property no location can be read
    win::HDEVINFO set = win::SetupDiGetClassDevsW(&kVpuClass, nullptr, nullptr, win::DIGCF_PRESENT);
    if (set == win::INVALID_HANDLE_VALUE) return locations;
    try {
        std::vector<win::BYTE> property(kPropertyBufferBytes);
        std::vector<win::WCHAR> instanceId(kInstanceIdChars);
        win::SP_DEVINFO_DATA info{};
        // The setup API requires the structure's size to be set before the first call.
        info.cbSize = sizeof info;
        for (win::DWORD index = 0; win::SetupDiEnumDeviceInfo(set, index, &info); ++index) {
            if (win::CM_Get_Device_IDW(info.DevInst, instanceId.data(),
                                       static_cast<win::ULONG>(instanceId.size()), 0) != win::CR_SUCCESS)
                continue;
            win::DEVPROPTYPE type = 0;
            // Cleared for each device, so a shorter text cannot keep the tail of the previous one.
            std::fill(property.begin(), property.end(), 0);
            if (!getProperty(set, &info, &win::DEVPKEY_Device_LocationInfo, &type, property.data(),
                             static_cast<win::DWORD>(property.size()), nullptr, 0))
                continue;
            // The last character stays null whatever the property held.
            const std::wstring_view text(reinterpret_cast<const wchar_t*>(property.data()),
                                         property.size() / sizeof(wchar_t) - 1);
            if (const auto packed = parseDeviceLocation(text)) locations.push_back(*packed);
        }
    } catch (const std::exception& e) {
        // One unreadable text drops the locations already collected too. The exception stops here,
        // so the device set below is still released.
        std::cerr << exceptionText << e.what() << '\n';
        locations.clear();
    }
    win::SetupDiDestroyDeviceInfoList(set);
    return locations;
}

std::string printFixed6(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

bool reenumerateDevices() {
    win::DEVINST root = 0;
    // A null device identifier stands for the root of the device tree.
    if (win::CM_Locate_DevNodeW(&root, nullptr, win::CM_LOCATE_DEVNODE_NORMAL) != win::CR_SUCCESS)
        return false;
    return win::CM_Reenumerate_DevNode(root, win::CM_REENUMERATE_NORMAL) == win::CR_SUCCESS;
}

VpuDiscovery::VpuDiscovery(PlexaAccess* access, Traits traits)
    : access_(access), traits_(traits), location_(traits.defaultLocation) {}

VpuDiscovery::~VpuDiscovery() {
    {
        // The flag is cleared under the mutex so that the change cannot fall between the loop's
        // check of it and its wait; the wake-up would then be lost and the join would last up to a
        // full period.
        std::lock_guard lock(waitMutex_);
        running_.store(false);
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

bool VpuDiscovery::detect(std::string& output) {
    if (traits_.countAll) count_.store(0);
    std::int32_t matches = 0;
    for (const std::uint32_t candidate : enumerateVpuLocations(traits_.exceptionText)) {
        if (traits_.reenumerateEachCandidate) reenumerateDevices();
        std::uint32_t ids = 0;
        // Without access or after a failed read the identifiers become 0, which cannot equal the
        // nonzero vendor identifier, so the candidate is skipped below.
        if (access_ == nullptr ||
            !access_->readPci({candidate & 0xFF, (candidate >> 8) & 0x1F, (candidate >> 13) & 0x7, 0}, &ids))
            ids = 0;
        if ((ids & 0xFFFF) != kVendorId || (ids >> 16) != traits_.deviceId) continue;
        location_.store(candidate);
        output = "true";
        if (!traits_.countAll) return true;
        // Counting goes on through all candidates, so each further match overwrites the location
        // and raises the count.
        count_.store(++matches);
    }
    if (traits_.countAll) return matches > 0;
    output = "false";
    return false;
}

void VpuDiscovery::startLoop() {
    bool expected = false;
    // Only the caller that turns the flag from false to true goes on, so the thread object is
    // assigned once.
    if (!running_.compare_exchange_strong(expected, true)) return;
    ++loopsStarted_;
    worker_ = std::thread([this] { loop(); });
}

void VpuDiscovery::loop() {
    std::unique_lock lock(waitMutex_);
    while (running_.load()) {
        // The mutex is free during the slow pass, so the destructor can clear the flag meanwhile.
        // The wait tests the flag under the lock before it sleeps, so such a stop ends the loop at
        // once.
        lock.unlock();
        reenumerateDevices();  // a refusal changes nothing; the next pass asks again
        lock.lock();
        wake_.wait_for(lock, traits_.period, [this] { return !running_.load(); });
    }
}

}  // namespace vorn::api
