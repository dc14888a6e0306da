// The S0ix LTR-ignore controls over the register fake, the discrete-graphics controls over a DG
// reader stand-in that keeps its limits in milli-units, and the discrete-VPU parameter.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/IReaderApi.h"
#include "controls/devices/DGControls.h"
#include "controls/devices/SoixControls.h"
#include "controls/devices/dVPUControls.h"
#include "hardware/PlexaAccess.h"
#include "platform/devices/DeviceClasses.h"
#include "readers/devices/DVPUReader.h"
#include "telemetry/common/TelemetryHardware.h"
#include "telemetry/pmc/Pmc.h"
#include "testing/RegisterFake.h"

namespace vorn::device_controls_test {
namespace {

using nlohmann::json;

// Must sit in the window whose base SetUp plants in PCI register 0x48: 0xFE000000 + 0x30C. If one
// of the two moves, the other has to follow, or the controls and the assertions look at different
// registers.
constexpr std::uint64_t kLtrIgnore = 0xFE00030C;

// Returns a one-element array, the shape the controls walk as "params". Tests that need a second
// owner push another element onto it, and others take [0] to get the bare object.
json entry(const std::string& control, json setLevel) {
    return json::array({{{"control", control}, {"set_level", std::move(setLevel)}}});
}

// Compares the whole message, so a change of wording or of a reported index fails the test. Status
// is the text "Failure" on a refusal but the number 0 on acceptance.
bool refusedWith(const json& answer, const std::string& message) {
    return answer["Command"] == "StartControl" && answer["CommandStatus"]["Status"] == "Failure" &&
           answer["CommandStatus"]["Message"] == message;
}

// ---- S0ix ----

class SoixControlsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake.faultStatus = 5;
        // The base of the block that kLtrIgnore lies in; planted before any init so that the first
        // register read can find it.
        fake.SetPci(0x5F00, 0x48, 0xFE000000u);
        fake.SetMmio(kLtrIgnore, 0x40);  // a client platform's start: only the ME block ignored
        // The controls are a singleton and take no hardware argument, so the fake has to be bound
        // globally before a test calls init().
        telemetry::BindHardware(&fake);
    }
    // The fake is a fixture member and dies with the test; unbinding keeps the global from
    // pointing at it afterwards.
    void TearDown() override { telemetry::BindHardware(nullptr); }

    // Gives what a client would be shown, as opposed to fake.Mmio, which gives the raw register.
    // The tests check both, so a view that drifts from the hardware is caught.
    static std::string level(const std::string& leaf) {
        return SoixControls::getInstance().getLeafView(leaf)["currentLevel"].get<std::string>();
    }

    test::RegisterFake fake;
};

TEST_F(SoixControlsTest, FreshViewSetAndResetFollowTheRegister) {
    SoixControls& soix = SoixControls::getInstance();
    // The instance outlives each test, so init() is what replaces the start state left by an
    // earlier one with this fixture's 0x40.
    soix.init();
    for (const auto& [leaf, index] : nameIp)
        EXPECT_EQ(level(leaf), leaf == "soix_me" ? "LtrIgnore" : "LtrIgnoreReset") << leaf;
    const json view = soix.getLeafView("soix_sata");
    // The whole object is compared, so an added key fails too. The order of "DropDownValue" is
    // part of the contract, because a level is a position in it, and "currentLevel" uses different
    // spellings from the entries.
    EXPECT_EQ(view, (json{{"commandInfo", "soix_sata"},
                          {"Action", "DropDown"},
                          {"DropDownValue", {"LTR Ignore", "LTR Ignore Reset"}},
                          {"currentLevel", "LtrIgnoreReset"},
                          {"ButtonName", "Set"}}));

    // Level 0 ignores (bit set), 1 clears; 0.0 is the number 0.
    const struct {
        // Held as json so that the integer 0 and the floating 0.0 reach the control as distinct
        // types.
        json level;
        // The whole register after the set. soix_sata is bit 2, so ignoring it gives 0x40 | 0x4 =
        // 0x44, with the ME bit 0x40 left alone.
        std::uint64_t after;
        const char* shown;
    } cases[] = {{0, 0x44, "LtrIgnore"},
                 {1, 0x40, "LtrIgnoreReset"},
                 {0.0, 0x44, "LtrIgnore"},
                 {1.0, 0x40, "LtrIgnoreReset"}};
    // The cases build on each other: the register goes 0x40, 0x44, 0x40, 0x44, 0x40. The last one
    // must leave the bit clear, since the refusals below expect "LtrIgnoreReset".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level.dump());
        const json answer =
            soix.setControl(entry("soix_ltr_ignore", {{{"test", "soix_sata"}, {"level", c.level}}}));
        EXPECT_EQ(answer["CommandStatus"]["Status"], 0);
        EXPECT_EQ(fake.Mmio(kLtrIgnore), c.after);
        EXPECT_EQ(level("soix_sata"), c.shown);
    }
    // Nothing but the position of an entry: refused with what was typed, nothing written.
    const struct {
        // 0.5 and -1 guard against truncation or wrapping into a valid position, 1e300 against
        // conversion of a number no integer can hold, and the text "0" against being read as a
        // number.
        json level;
        // The level as JSON prints it, which is why the text "0" keeps its quotes and 1e300
        // appears as 1e+300.
        const char* typed;
    } refused[] = {{2, "2"},       {5, "5"},          {-1, "-1"},      {0.5, "0.5"},
                   {"0", "\"0\""}, {1e300, "1e+300"}, {json(), "null"}};
    for (const auto& r : refused) {
        // Cleared in each round so that the write count below covers this one request.
        fake.log.clear();
        EXPECT_TRUE(refusedWith(
            soix.setControl(entry("soix_ltr_ignore", {{{"test", "soix_sata"}, {"level", r.level}}})),
            std::string("Level ") + r.typed +
                " refused: \"soix_sata\" takes the position of an entry of its \"DropDownValue\": 0 "
                "(\"LTR Ignore\") or 1 (\"LTR Ignore Reset\")"))
            << r.typed;
        EXPECT_EQ(fake.Count("mmiow"), 0u) << r.typed;
        EXPECT_EQ(level("soix_sata"), "LtrIgnoreReset") << r.typed;
    }

    // An unknown leaf after a valid one: the request is refused, naming it, and nothing is written.
    const std::uint32_t held = fake.Mmio(kLtrIgnore);
    // The valid leaf comes first on purpose: a walk that wrote as it checked would already have
    // set the soix_gbe bit by the time it met soix_x.
    const json params =
        entry("soix_ltr_ignore", {{{"test", "soix_gbe"}, {"level", 0}}, {{"test", "soix_x"}, {"level", 0}}});
    // The positions in the message count from zero, so set_level[1] is the second element.
    EXPECT_TRUE(refusedWith(soix.setControl(params),
                            "Unsupported SOiX leaf command name (params[0] \"soix_ltr_ignore\", set_level[1] "
                            "\"soix_x\")"));
    EXPECT_EQ(fake.Mmio(kLtrIgnore), held);
    EXPECT_EQ(level("soix_gbe"), "LtrIgnoreReset");

    // Entries of other owners are passed over.
    EXPECT_EQ(
        soix.setControl(entry("cpu_turbo", {{{"test", "core_0"}, {"level", 0}}}))["CommandStatus"]["Status"],
        0);

    // Reset: one write per block, back to what init read.
    fake.log.clear();
    soix.resetAll();
    // The register already reads 0x40 at this point, so the count shows that reset writes each
    // block without first checking whether its bit differs.
    EXPECT_EQ(fake.Count("mmiow"), 18u);
    EXPECT_EQ(fake.Mmio(kLtrIgnore), 0x40u);
    EXPECT_EQ(level("soix_me"), "LtrIgnore");
    EXPECT_EQ(level("soix_gbe"), "LtrIgnoreReset");
}

TEST_F(SoixControlsTest, ResetRestoresWhatInitReadOrTheDefaultsWhenUnreadable) {
    SoixControls& soix = SoixControls::getInstance();
    // Replaces the value from SetUp before init() reads it. It is the reverse of the defaults, bit
    // 2 set and bit 6 clear, so a reset that used defaults would be noticed.
    fake.SetMmio(kLtrIgnore, 0x4);  // SATA ignored, ME not
    soix.init();
    EXPECT_EQ(level("soix_sata"), "LtrIgnore");
    EXPECT_EQ(level("soix_me"), "LtrIgnoreReset");
    // Sets all 18 low bits, one for each block that reset writes. Getting back to 0x4 therefore
    // takes clearing 17 bits and keeping one.
    fake.SetMmio(kLtrIgnore, 0x3FFFF);
    soix.resetAll();
    EXPECT_EQ(fake.Mmio(kLtrIgnore), 0x4u);

    // Reads fail during the second init() and work again before the reset, so the failure affects
    // what init could learn and not the reset itself.
    fake.failingMmio.insert(kLtrIgnore);
    soix.init();  // nothing readable: the platform's defaults
    fake.failingMmio.clear();
    soix.resetAll();
    // The register held 0x4 and the first init() had recorded that. Ending at 0x40 shows that a
    // failed read replaces the recorded start with the defaults and doesn't keep the older one.
    EXPECT_EQ(fake.Mmio(kLtrIgnore), 0x40u);
}

TEST_F(SoixControlsTest, AFailedWriteIsRefusedAndChangesNothing) {
    SoixControls& soix = SoixControls::getInstance();
    soix.init();
    // Separate from failingMmio: reads still succeed here and the write alone is refused, so the
    // control gets as far as the hardware.
    fake.failingMmioWrites.insert(kLtrIgnore);
    EXPECT_TRUE(
        refusedWith(soix.setControl(entry("soix_ltr_ignore", {{{"test", "soix_lpss"}, {"level", 0}}})),
                    "Failed to set the value in PmcLib"));
    EXPECT_EQ(fake.Mmio(kLtrIgnore), 0x40u);
    // The view has to stay with the old level as well, otherwise a client would be shown a setting
    // the register never took.
    EXPECT_EQ(level("soix_lpss"), "LtrIgnoreReset");
}

// ---- discrete graphics ----

// The DG reader's requests over limits held in milli-units, per device.
class DgReaderStandIn : public api::IReaderApi {
  public:
    // Some defaults carry a fraction of a unit, 25750 being 25.75, so that any path that rounds to
    // whole units shows up in the tests.
    struct Limits {
        std::int64_t pl1 = 25750, tau = 28000, pl2 = 30500, pl4 = 90000;
    };
    // A count of 0 makes a reader that works but has no card.
    explicit DgReaderStandIn(std::size_t count) : devices(count) {}

    std::int32_t Init() override { return 0; }
    // Logs the request, answers the device count, then finds the device and the field the feature
    // names. Returns 0 on success and 1 when the device, the feature or a planned failure stops
    // it.
    std::int32_t GetValue(json request, std::string& output) override {
        // Recorded before any check, so sets() counts attempts, including those that are then
        // refused.
        requests.push_back(request);
        const std::string feature = request.value("feature", "");
        // Answered ahead of the device check because this request is about the reader as a whole
        // and needs no devNum.
        if (feature == "DG_DEVICES") {
            output = std::to_string(devices.size());
            return 0;
        }
        // A request without devNum gets 999, which is beyond the few devices the tests create, so
        // it fails instead of landing on device 0.
        const auto device = request.value("devNum", std::size_t{999});
        // Failures are keyed by feature name, so reading a limit ("PL2_POW") and setting it
        // ("SET_PL2") can be made to fail independently.
        if (device >= devices.size() || failing.count(feature) != 0) {
            output = "Invalid";
            return 1;
        }
        std::int64_t* field = slot(devices[device], feature);
        if (field == nullptr) return 1;
        // rfind with position 0 is a prefix test. In a set, "value_milli" is the number itself and
        // is stored as given, while "value" is in whole units: 35 becomes 35000.
        if (feature.rfind("SET_", 0) == 0) {
            *field = request.contains("value_milli") ? request["value_milli"].get<std::int64_t>()
                                                     : request["value"].get<std::int64_t>() * 1000;
            return 0;
        }
        char text[32];
        // In a read the same key is a flag that picks the format: 25750 comes back as "25750" when
        // it is true and as "25.75" otherwise.
        if (request.value("value_milli", false)) {
            std::snprintf(text, sizeof text, "%lld", static_cast<long long>(*field));
        } else {
            std::snprintf(text, sizeof text, "%.2f", static_cast<double>(*field) / 1000.0);
        }
        output = text;
        return 0;
    }
    std::int32_t GetFeatureValues(std::map<std::int32_t, std::string>&) override { return 0; }
    void SetUIDstoFeatures(json) override {}
    void GetSupportedFeatures(std::string& output) override { output.clear(); }
    void UpdateComponentFeatureSet(std::int32_t, bool) override {}

    // Tests compare this before and after a request to prove that nothing was sent to the card.
    // The comparison adds 1 for each feature that starts with "SET_".
    std::size_t sets() const {
        std::size_t n = 0;
        for (const auto& r : requests) n += r.value("feature", "").rfind("SET_", 0) == 0;
        return n;
    }

    std::vector<Limits> devices;
    std::vector<json> requests;
    std::set<std::string> failing;

  private:
    // The read name and the set name of a limit lead to the same field, so a set is visible to the
    // next read. Returns null for any other feature; the pointer goes into the device's own entry
    // and stays valid while the vector isn't resized.
    static std::int64_t* slot(Limits& l, const std::string& feature) {
        if (feature == "PL1_POW" || feature == "SET_PL1") return &l.pl1;
        if (feature == "PL1_TIME" || feature == "SET_PL1_TAU") return &l.tau;
        if (feature == "PL2_POW" || feature == "SET_PL2") return &l.pl2;
        if (feature == "PL4_AC" || feature == "SET_PL4") return &l.pl4;
        return nullptr;
    }
};

// Device and level are json rather than numbers so that tests can also pass texts, arrays and
// fractions.
json dgEntry(const std::string& leaf, json device, json level) {
    return entry("dg_gfx", {{{"test", leaf}, {"deviceId", std::move(device)}, {"level", std::move(level)}}});
}

TEST(DGControlsTest, LeafViewsShowTheSliderAndTheCurrentWholeLimit) {
    // The test keeps its own reference to the reader, which lets it look at and change limits
    // without going through the controls.
    auto reader = std::make_shared<DgReaderStandIn>(2);
    DGControls dg(reader);
    EXPECT_EQ(dg.deviceCount(), 2u);
    const struct {
        const char* leaf;
        double min, max;
        // The fraction is dropped, not rounded: 25750 shows as 25 where rounding would give 26.
        std::uint64_t current;
    } cases[] = {{"dg_pl1_power", 1, 301, 25},
                 {"dg_pl1_tau", 1, 101, 28},
                 {"dg_pl2_power", 4, 404, 30},
                 {"dg_pl4_power", 1, 301, 90}};
    for (const auto& c : cases) {
        const json view = dg.getLeafView(c.leaf, 1);
        EXPECT_EQ(view, (json{{"Min", c.min},
                              {"Max", c.max},
                              {"Stepsize", 1.0},
                              {"currentLevel", c.current},
                              {"Action", "Slider"},
                              {"commandInfo", c.leaf},
                              {"deviceId", 1},
                              {"ButtonName", "Set"}}))
            << c.leaf;
    }
    // An unknown leaf gives null, and so does a device index equal to the count, here 2 with cards
    // 0 and 1.
    EXPECT_TRUE(dg.getLeafView("dg_pl3_power", 0).is_null());
    EXPECT_TRUE(dg.getLeafView("dg_pl1_power", 2).is_null());
}

TEST(DGControlsTest, SetsInsideTheSliderAndResetRestoresTheExactStartLimits) {
    auto reader = std::make_shared<DgReaderStandIn>(2);
    // Construction reads the start limits that resetAll later restores, so the reader must hold
    // them by now.
    DGControls dg(reader);
    const json accepted = dg.SetDGControl(dgEntry("dg_pl1_power", 0, 35));
    EXPECT_EQ(accepted,
              (json{{"CommandStatus",
                     {{"Message", "Input Json check has no error up to DGControl from CpuControlsAgent"},
                      {"Status", 0}}}}));
    EXPECT_EQ(reader->devices[0].pl1, 35000);
    EXPECT_EQ(dg.getLeafView("dg_pl1_power", 0)["currentLevel"], 35u);
    // Changes the second card too, so that the reset at the end has something to undo on both.
    EXPECT_EQ(dg.SetDGControl(dgEntry("dg_pl4_power", 1, 120))["CommandStatus"]["Status"], 0);

    // Refused before anything reaches the card, with what was typed: a level off the leaf's
    // slider, a device that is no whole number of a card; an unknown leaf. The first failure ends
    // the request.
    const struct {
        json params;
        std::string message;
    } refusals[] = {
        {dgEntry("dg_pl2_power", 0, 3), "Level 3 refused: \"dg_pl2_power\" takes 4 to 404 in steps of 1"},
        {dgEntry("dg_pl2_power", 0, 405), "Level 405 refused: \"dg_pl2_power\" takes 4 to 404 in steps of 1"},
        {dgEntry("dg_pl1_tau", 0, 102), "Level 102 refused: \"dg_pl1_tau\" takes 1 to 101 in steps of 1"},
        {dgEntry("dg_pl1_power", 0, 35.5),
         "Level 35.5 refused: \"dg_pl1_power\" takes 1 to 301 in steps of 1"},
        {dgEntry("dg_pl1_power", 0, 1e300),
         "Level 1e+300 refused: \"dg_pl1_power\" takes 1 to 301 in steps of 1"},
        {dgEntry("dg_pl1_power", 2, 35), "deviceId 2 refused: \"dg_gfx\" takes a card's deviceId, 0 to 1"},
        {dgEntry("dg_pl1_power", -1, 35), "deviceId -1 refused: \"dg_gfx\" takes a card's deviceId, 0 to 1"},
        {dgEntry("dg_pl1_power", 1.5, 35),
         "deviceId 1.5 refused: \"dg_gfx\" takes a card's deviceId, 0 to 1"},
        // What was typed is shown as every refusal shows outside text.
        {dgEntry("dg_pl1_power", std::string(100'000, '1'), 35),
         "deviceId \"" + std::string(64, '1') +
             "…\" (a text of 100000 bytes) refused: \"dg_gfx\" takes a card's deviceId, 0 to 1"},
        {dgEntry("dg_pl1_power",
                 "0\x1b[2J\x7f\xc2\x9b"
                 "1",
                 35),
         R"(deviceId "0\u001b[2J\u007f\u009b1" refused: "dg_gfx" takes a card's deviceId, 0 to 1)"},
        {dgEntry("dg_pl1_power", json::array({std::string(100'000, '1')}), 35),
         "deviceId an array refused: \"dg_gfx\" takes a card's deviceId, 0 to 1"},
        {dgEntry("dg_pl1_power", 0, std::string(100'000, '3')),
         "Level \"" + std::string(64, '3') +
             "…\" (a text of 100000 bytes) refused: \"dg_pl1_power\" takes 1 to 301 in steps of 1"},
        {dgEntry("dg_pl9", 0, 35), "Unsupported DG_Gfx leaf command name"},
    };
    // Taken after the two accepted sets above, so any growth comes from the refusals.
    const std::size_t setsBefore = reader->sets();
    for (const auto& r : refusals) {
        const json answer = dg.SetDGControl(r.params);
        EXPECT_TRUE(refusedWith(answer, r.message)) << answer.dump();
        // The request comes back unaltered, even the texts of 100000 bytes that the message cuts
        // to 64 characters.
        EXPECT_EQ(answer["Data"]["params"], r.params);
    }
    EXPECT_EQ(reader->sets(), setsBefore);
    reader->failing.insert("SET_PL2");
    json two = dgEntry("dg_pl2_power", 0, 50);
    // Builds one request with two elements for the same card, power limit 2 first. Which element
    // fails then decides whether there is anything to undo.
    two[0]["set_level"].push_back({{"test", "dg_pl1_power"}, {"deviceId", 0}, {"level", 40}});
    EXPECT_TRUE(refusedWith(dg.SetDGControl(two),
                            "Failed to set the value for DG Control (params[0] \"dg_gfx\", "
                            "set_level[0] \"dg_pl2_power\")"));
    // Still the 35 set earlier, not the 40 of the second element.
    EXPECT_EQ(reader->devices[0].pl1, 35000);  // the second entry was not attempted
    // A card that refuses a later element: the earlier one is put back.
    const std::int64_t pl2 = reader->devices[0].pl2;
    // Assignment replaces the set, so SET_PL2 works again and SET_PL1 fails: the first element
    // goes through before the second is refused.
    reader->failing = {"SET_PL1"};
    EXPECT_TRUE(refusedWith(dg.SetDGControl(two),
                            "Failed to set the value for DG Control (params[0] \"dg_gfx\", "
                            "set_level[1] \"dg_pl1_power\")"));
    // Compared in milli-units, so the value put back must be 30500 exactly; restoring the
    // displayed 30 would fail.
    EXPECT_EQ(reader->devices[0].pl2, pl2);
    // The reset needs SET_PL1 to work, since card 0 is still at 35000.
    reader->failing.clear();

    dg.resetAll();
    for (const auto& device : reader->devices) {
        EXPECT_EQ(device.pl1, 25750);  // not rounded to whole watts
        EXPECT_EQ(device.tau, 28000);
        EXPECT_EQ(device.pl2, 30500);
        EXPECT_EQ(device.pl4, 90000);
    }
}

TEST(DGControlsTest, ALimitUnreadableAtStartIsNotReset) {
    auto reader = std::make_shared<DgReaderStandIn>(1);
    // Has to be in place before the controls are constructed, because that is when the start
    // limits are read.
    reader->failing.insert("PL2_POW");
    DGControls dg(reader);
    // From here a set of limit 2 would succeed, so an unchanged value means that the reset didn't
    // try it.
    reader->failing.clear();
    reader->devices[0].pl2 = 77000;
    reader->devices[0].pl1 = 10000;
    dg.resetAll();
    // Without a known start value, the limit keeps what it has; the neighbouring limit, which was
    // readable, still goes from 10000 back to 25750.
    EXPECT_EQ(reader->devices[0].pl2, 77000);
    EXPECT_EQ(reader->devices[0].pl1, 25750);
}

// Without a card a card control is refused, whatever its device; a request without one goes on to
// the next owner.
TEST(DGControlsTest, WithoutADeviceACardControlIsRefused) {
    // Two ways to have no card: no reader at all, and a reader that reports zero devices. Both
    // must give the same answers.
    for (auto reader : {std::shared_ptr<DgReaderStandIn>(), std::make_shared<DgReaderStandIn>(0)}) {
        DGControls dg(reader);
        for (const int device : {0, 1, 7}) {
            json params = entry("cpu_turbo", {{{"test", "core_0"}, {"level", 1}}});
            // The [0] unwraps the one-element array so that the entry becomes the second owner in
            // the same request, which is why the message names params[1].
            params.push_back(dgEntry("dg_pl1_power", device, 35)[0]);
            EXPECT_EQ(
                dg.SetDGControl(params),
                (json{{"Command", "StartControl"},
                      {"CommandStatus",
                       {{"Status", "Failure"}, {"Message", "There is no DG device (params[1] \"dg_gfx\")"}}},
                      {"Data", {{"params", params}}}}))
                << device;
        }
        // The same message as the refusal but with Status 0, which marks the request as not
        // failed. An empty request is answered alike.
        EXPECT_EQ(dg.SetDGControl(entry("cpu_turbo", {{{"test", "core_0"}, {"level", 1}}})),
                  (json{{"CommandStatus", {{"Message", "There is no DG device"}, {"Status", 0}}}}));
        EXPECT_EQ(dg.SetDGControl(json::array()),
                  (json{{"CommandStatus", {{"Message", "There is no DG device"}, {"Status", 0}}}}));
        if (reader) {
            EXPECT_EQ(reader->sets(), 0u);
        }
        // Must cope with having nothing to restore, including when the reader pointer is null.
        dg.resetAll();
        EXPECT_TRUE(dg.getLeafView("dg_pl1_power", 0).is_null());
    }
}

// Every request is echoed whole with an indent of 4, accepted or refused, card or none.
TEST(DGControlsTest, EachRequestIsEchoedToStandardErrorWithAnIndentOfFour) {
    // The exact output of three requests in a row, each followed by a newline. The keys are in
    // alphabetical order because nlohmann::json sorts object keys by default, so "test" comes last
    // whatever order the request was built in.
    const std::string echo = R"([
    {
        "control": "dg_gfx",
        "set_level": [
            {
                "deviceId": 0,
                "level": 35
            }
        ]
    }
]
[
    {
        "control": "dg_gfx",
        "set_level": [
            {
                "deviceId": 0,
                "level": 1e+300,
                "test": "dg_pl1_power"
            }
        ]
    }
]
[]
)";
    for (const std::uint32_t count : {0u, 1u}) {
        DGControls dg(std::make_shared<DgReaderStandIn>(count));
        // An element without its leaf name, to show that a malformed request is echoed as well.
        json noTest = dgEntry("dg_pl1_power", 0, 35);
        noTest[0]["set_level"][0].erase("test");
        ::testing::internal::CaptureStderr();
        dg.SetDGControl(noTest);
        dg.SetDGControl(dgEntry("dg_pl1_power", 0, 1e300));
        dg.SetDGControl(json::array());
        // An exact match, so any other line written to standard error during the three calls fails
        // the test too. The controls are built before the capture starts, so their construction
        // isn't covered.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), echo) << count;
    }
}

// ---- discrete VPU ----

TEST(DVPUControlsTest, StoresTheLastLevelOfItsSlider) {
    dVPUControls& vpu = dVPUControls::getInstance();
    // Both elements are on the slider and are applied in order, so -3 replaces 5.
    json params = entry("power_config_param", {{{"level", 5}}, {{"level", -3.0}}});
    // The 99 would fit this slider, so the parameter staying at -3 shows that entries are chosen
    // by their control name.
    params.push_back({{"control", "cpu_turbo"}, {"set_level", {{{"test", "core_0"}, {"level", 99}}}}});
    EXPECT_EQ(vpu.setdVPUControl(params),
              (json{{"CommandStatus",
                     {{"Message", "Input Json so far successful, from dVPUControls"}, {"Status", 0}}}}));
    EXPECT_EQ(vpu.getPowerConfigParam(), -3.0);
    EXPECT_EQ(vpu.getLeafView("power_config_param"), (json{{"Action", "Slider"},
                                                           {"ButtonName", "Set"},
                                                           {"Max", 10000.0},
                                                           {"Min", -10000.0},
                                                           {"Stepsize", 1.0},
                                                           {"commandInfo", "power_config_param"},
                                                           {"currentLevel", -3.0},
                                                           {"deviceId", 0}}));
    // Off the slider: refused with what was typed, the value kept; a refusal ends the walk.
    const struct {
        // 9223372036854775808 is one more than a signed 64-bit integer can hold, so it is stored
        // as unsigned and must still be printed in full. The others cover both ends, a fraction of
        // a step and a text.
        json level;
        const char* typed;
    } refused[] = {{20000, "20000"},
                   {-10001, "-10001"},
                   {2.5, "2.5"},
                   {1e300, "1e+300"},
                   {json(9223372036854775808ull), "9223372036854775808"},
                   {"5", "\"5\""}};
    for (const auto& r : refused) {
        // The second element is valid. If the walk went on after the refusal, the parameter would
        // end at 7.
        const json answer =
            vpu.setdVPUControl(entry("power_config_param", {{{"level", r.level}}, {{"level", 7}}}));
        EXPECT_EQ(
            answer["CommandStatus"],
            (json{{"Status", "Failure"},
                  {"Message", std::string("Level ") + r.typed +
                                  " refused: \"power_config_param\" takes -10000 to 10000 in steps of 1 "
                                  "(params[0] \"power_config_param\", set_level[0])"}}))
            << r.typed;
        EXPECT_EQ(vpu.getPowerConfigParam(), -3.0) << r.typed;
    }
    // The ends of the slider belong to it: 10000 is accepted.
    vpu.setdVPUControl(entry("power_config_param", {{{"level", 10000}}}));
    EXPECT_EQ(vpu.getPowerConfigParam(), 10000.0);
    vpu.setdVPUControl(entry("soix_ltr_ignore", {{{"test", "soix_me"}, {"level", 1}}}));
    EXPECT_EQ(vpu.getPowerConfigParam(), 10000.0);
    // The instance is shared by the whole test program, so the parameter goes back to 0 for
    // whichever test runs next.
    vpu.setPowerConfigParam(0.0);
}

// The card's total follows the parameter: a discrete VPU at 3:0.0 whose package power reads 1.
TEST(DVPUControlsTest, TheDiscreteVpuTotalFollowsTheParameter) {
    constexpr vorn::win::GUID kVpuClass = {
        0xF01A9D53, 0x3FF6, 0x48D2, {0x9F, 0x97, 0xC8, 0xA7, 0x00, 0x4B, 0xE1, 0x0C}};
    constexpr std::uint32_t kBdf = telemetry::PciBdf(3, 0, 0);
    constexpr std::uint64_t kBase = 0xA0000000;
    test::RegisterFake fake;
    // PCI register 0 holds the vendor in its low 16 bits and the device in its high 16. The cast
    // widens the id before it is shifted.
    fake.SetPci(kBdf, 0, 0x7A11 | (std::uint32_t{api::DVPUReader::kDeviceId} << 16));
    // A PCI base address register: the low bits are flags, 0x8 meaning prefetchable, so the reader
    // has to mask them off to get kBase.
    fake.SetPci(kBdf, 0x18, kBase | 0x8);
    fake.SetMmio(kBase + 0x2BC, 1);
    fake.SetMmio(kBase + 0x2C8, 0xFFFFFFFF);
    // The location text must name the same bus, device and function as kBdf, which is where the
    // fake answers. The list is global and lasts until it is cleared below.
    platform::devices::setSimulatedDeviceClass(
        kVpuClass, {{L"PCI\\VEN_7A11&DEV_6240\\30", L"PCI bus 3, device 0, function 0"}});
    PlexaAccess access{fake};
    api::DVPUReader reader{"dVPU", AppSettings{}, &access, nullptr};
    // Runs once the registers and the device list are in place; the reads below mean nothing if it
    // fails.
    ASSERT_EQ(reader.Init(), 0);
    dVPUControls& vpu = dVPUControls::getInstance();
    std::string total;
    // With the parameter at 0 the reading of 1 gives 1000; at -3 the total is 1000 - 3 = 997, so
    // the parameter is added after scaling.
    const std::pair<double, const char*> cases[] = {{0.0, "1000.000000"}, {-3.0, "997.000000"}};
    for (const auto& [value, text] : cases) {
        // Sets the parameter by the same route as a client. The reader isn't initialised again, so
        // it has to pick up the new value at its next read.
        vpu.setdVPUControl(entry("power_config_param", {{{"level", value}}}));
        ASSERT_EQ(reader.GetValue({{"feature", "QVBD0_PWR"}}, total), 0);
        EXPECT_EQ(total, text) << value;
    }
    // Both the parameter and the simulated device list outlive this test, so they are put back for
    // the ones that follow.
    vpu.setPowerConfigParam(0.0);
    platform::devices::clearSimulatedDeviceClasses();
}

}  // namespace
}  // namespace vorn::device_controls_test
