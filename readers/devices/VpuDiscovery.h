#pragma once
// How the VPU readers find their device: the PCI locations of the present devices of the VPU
// setup class, the vendor and device identifiers read at each location, and a background loop
// that asks for re-enumeration of the whole device tree once a period while the reader serves
// values.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn {
class PlexaAccess;
}

namespace vorn::api {

// A PCI location packed as the configuration read takes it: bus 7:0, device 12:8, function 15:13.
constexpr std::uint32_t packPciLocation(std::uint32_t bus, std::uint32_t device, std::uint32_t function) {
    return (bus & 0xFF) | ((device & 0x1F) << 8) | ((function & 0x7) << 13);
}

// The packed location of a location text: comma-separated parts, each with its number, the
// kind named by "bus", "device" or "function" in any case. Nothing when no part names the bus.
// A part without digits throws std::invalid_argument, a number beyond 32 signed bits
// std::out_of_range.
std::optional<std::uint32_t> parseDeviceLocation(std::wstring_view text);

// The packed locations of the present devices of the VPU setup class, in the system's order.
// When a location text cannot be read, `exceptionText`, the reason and a line end go to the
// standard error stream and the list is empty.
std::vector<std::uint32_t> enumerateVpuLocations(std::string_view exceptionText);

// `value` as the C format "%f" prints it (six decimals).
std::string printFixed6(double value);

// Re-enumerates the device tree from its root; true when the system accepted it.
bool reenumerateDevices();

// One reader's device: what it looks for, where it found it, and its re-enumeration loop.
class VpuDiscovery {
  public:
    struct Traits {
        std::uint16_t deviceId;         // with the maker's vendor identifier 0x7A11
        bool reenumerateEachCandidate;  // before each configuration read
        bool countAll;                  // read every candidate and keep the last match
        std::uint32_t defaultLocation;  // before the first detection
        const char* exceptionText;      // written when the class walk fails
        std::chrono::milliseconds period = std::chrono::seconds(1);
    };
    static constexpr std::uint16_t kVendorId = 0x7A11;

    // `access` is not owned and outlives the discovery.
    VpuDiscovery(PlexaAccess* access, Traits traits);
    // Stops the loop: returns as soon as a running pass ends, never after a full period.
    ~VpuDiscovery();
    VpuDiscovery(const VpuDiscovery&) = delete;
    VpuDiscovery& operator=(const VpuDiscovery&) = delete;

    // Walks the class and reads each candidate's identifiers. A match stores its location and
    // writes "true"; when none matches, a counting discovery leaves `output` as it was and the
    // other writes "false". The stored location stays when nothing matches.
    bool detect(std::string& output);

    // The stored location (one word, so a reader never sees half of a new one).
    std::uint32_t location() const { return location_.load(); }
    std::uint32_t bus() const { return location() & 0xFF; }
    std::uint32_t device() const { return (location() >> 8) & 0x1F; }
    std::uint32_t function() const { return (location() >> 13) & 0x7; }
    // The matches of the latest detection (counting discoveries).
    std::int32_t count() const { return count_.load(); }

    // Starts the loop unless it runs: the first caller of many concurrent ones starts it.
    void startLoop();
    // Loop threads started so far (0 or 1).
    int loopsStarted() const { return loopsStarted_.load(); }

  private:
    void loop();

    PlexaAccess* const access_;
    const Traits traits_;
    std::atomic<std::uint32_t> location_;
    std::atomic<std::int32_t> count_{0};

    std::atomic<bool> running_{false};
    std::atomic<int> loopsStarted_{0};
    std::mutex waitMutex_;  // pairs with wake_; the loop's wait ends when running_ clears
    std::condition_variable wake_;
    std::thread worker_;
};

}  // namespace vorn::api
