#pragma once
// The simulated temperature-probe boards behind the probe library (phidget22.h). They come from the
// machine profile's "temperature_probes" list (format in README.md); tests replace them, change
// their readings, attach and detach them, and make library calls fail.

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::platform::probes {

// A "temperature_probes" list that does not describe boards.
class ProbesError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ProbeBoard {
    std::int32_t serial = 0;
    std::string name;
    std::int32_t deviceId = 0;
    std::int32_t version = 0;
    // One temperature-sensor channel per entry, in channel order; none: an open input.
    std::vector<std::optional<double>> temperatures;
    // Channels of another class (voltage inputs).
    int voltageInputs = 0;
    bool attached = true;
};

// Builds the boards of a "temperature_probes" list (null: none). Throws ProbesError.
std::vector<ProbeBoard> parseProbeBoards(const nlohmann::json& list);

// Replaces the boards until useProfileProbes(); open managers see the old boards detach and the
// new ones attach.
void setSimulatedProbes(const nlohmann::json& list);
void useProfileProbes();
// Attaches or detaches a board; open managers are told.
void setProbeAttached(std::int32_t serial, bool attached);
// A channel's reading; none: an open input.
void setProbeTemperature(std::int32_t serial, int channel, std::optional<double> celsius);
// Managers announce each board's channels board by board (false) or round robin over the boards
// (true). Applies to announcements queued from then on.
void setInterleavedAttach(bool interleaved);
// Makes the named library call answer `code` from then on (0 clears it); clearProbeFailures()
// clears every one.
void failProbeCall(const std::string& call, int code);
void clearProbeFailures();

// Library calls made so far, and attach handler calls delivered so far.
std::uint64_t probeCallCount();
std::uint64_t probeAttachCallCount();
// Waits until every open manager has delivered its announcements; false after `bound`.
bool waitForProbeAnnouncements(std::chrono::milliseconds bound);

}  // namespace vorn::platform::probes
