#pragma once
// PHIDGETReader ("PHIDGET"): external temperature-probe boards through the probe library. The
// library's manager announces every attached channel on a library thread; each temperature
// channel gets a handle bound to its board's serial number and its channel number. Requests name a
// board as "Phidget-" followed by its number from 1, in the order the boards first attached.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/vendor/probes/phidget22.h"
#include "readers/devices/DeviceReader.h"

namespace vorn::api {

class PHIDGETReader : public DeviceReader {
  public:
    using DeviceReader::DeviceReader;
    // Closes the manager (no handler call runs after that), then every channel handle.
    ~PHIDGETReader() override;
    PHIDGETReader(const PHIDGETReader&) = delete;
    PHIDGETReader& operator=(const PHIDGETReader&) = delete;

    // Registers the features, then opens the manager: 0 when a temperature channel attaches
    // within a second, 1 otherwise.
    std::int32_t Init() override;
    // The four thermocouple names, without "$", whatever is attached.
    void GetSupportedFeatures(std::string& output) override;

    // Channels per board: four thermocouple inputs and the board's own (ambient) sensor.
    static constexpr int kChannelsPerBoard = 5;

  private:
    struct Board {
        std::int32_t serial = 0;
        // Handles by channel number, in the order the board's channels attached.
        std::vector<PhidgetTemperatureSensorHandle> channels;
    };

    void RegisterFeatures();
    std::int32_t OpenManager();
    static void OnAttach(PhidgetManagerHandle manager, void* context, PhidgetHandle channel);
    static void OnDetach(PhidgetManagerHandle manager, void* context, PhidgetHandle channel);
    void Attach(PhidgetHandle channel);

    // The handle of channel `input` of the board the request's "groupName" names; null for a
    // malformed name or a board or channel that has not attached.
    PhidgetTemperatureSensorHandle ChannelOf(const nlohmann::json& request, int input);
    std::int32_t ReadTemperature(const nlohmann::json& request, int input, std::string& output);
    std::int32_t ReadVersion(const nlohmann::json& request, std::string& output);
    std::int32_t ReadIdentifier(std::string& output);

    mutable std::mutex mutex_;  // guards currentChannel_, boards_
    std::int32_t currentChannel_ = -1;
    std::vector<Board> boards_;
    PhidgetManagerHandle manager_ = nullptr;
    std::mutex identifierMutex_;  // guards identifierRead_, deviceId_
    bool identifierRead_ = false;
    std::int32_t deviceId_ = -1;
};

}  // namespace vorn::api
