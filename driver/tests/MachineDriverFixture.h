// The driver started over a simulated machine in process, with requests sent as a given client.
#pragma once

#include <gtest/gtest.h>

#include "driver/PlexaDriver.h"
#include "driver/tests/MachinePlatform.h"
#include "driver/tests/RequestHelpers.h"

namespace plexa::drv::test {

// Target pool memory: RAM of the default machine, away from anything else.
inline constexpr std::uint64_t kPool = 0x20000000;

// Fixture for tests that depend on who sends a request: each one carries the current client
// number, and a test switches clients by assigning to the field.
class MachineDriver : public ::testing::Test {
  protected:
    // Changes are a JSON merge patch on the machine profile, applied when the machine is built.
    explicit MachineDriver(const nlohmann::json& changes = nlohmann::json::object())
        : hw("pellor-s", merged(changes)), drv(hw) {}
    void SetUp() override { ASSERT_EQ(drv.start(), kStatusSuccess); }

    // Declared before drv, which is constructed on it and must be destroyed first.
    MachinePlatform hw;
    PlexaDriver drv;
    std::uint64_t client = 1;

    Reply send(std::uint32_t code, const std::vector<std::uint8_t>& in, std::uint32_t outLength) {
        std::vector<std::uint8_t> buffer(std::max<std::size_t>(in.size(), outLength));
        std::copy(in.begin(), in.end(), buffer.begin());
        IoRequest req{code, buffer.empty() ? nullptr : buffer.data(), static_cast<std::uint32_t>(in.size()),
                      outLength};
        // The client is set on each request, so one driver instance can serve several clients in
        // turn.
        req.client = client;
        const IoCompletion c = drv.EvtIoDeviceControl(req);
        Reply r{c.status, c.information, {}};
        r.out.assign(buffer.begin(), buffer.begin() + std::min<std::size_t>(c.information, buffer.size()));
        return r;
    }
    template <class T>
    Reply roundTrip(std::uint32_t code, const T& rec) {
        return send(code, bytesOf(rec), static_cast<std::uint32_t>(sizeof(T)));
    }

  private:
    // The idle load is only a default. The caller's patch is merged over it, so a test can replace
    // it, or remove it with a null.
    static nlohmann::json merged(const nlohmann::json& changes) {
        nlohmann::json j = {{"load", 0.0}};
        j.merge_patch(changes);
        return j;
    }
};

}  // namespace plexa::drv::test
