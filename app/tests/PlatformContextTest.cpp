// The platform context: SKU file, start-up failures, and family and variant detection, over probes
// answering identifiers of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/GlobalSettings.h"
#include "app/PlatformContext.h"
#include "app/PlatformFamilies.h"
#include "app/PlatformVariants.h"
#include "app/tests/CommandTestSupport.h"
#include "testing/TempFolder.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Probes answering fixed identifiers; a failing query is one whose status is not 1.
struct FixedMachine {
    // The defaults describe the "Pellor S" row of the detection table: 0xB0671 with host 0xA700
    // gives family 2, variant 7. A test therefore changes only the field it is about.
    std::uint32_t signature = 0xB0671;
    std::uint32_t host = 0xA700;
    std::uint32_t graphics = 0xA780;
    std::uint32_t processorStatus = 1;
    std::uint32_t steppingStatus = 1;
    std::uint32_t hostStatus = 1;
    std::uint32_t graphicsStatus = 1;
    std::uint32_t accessStatus = 1;

    // Every lambda captures its numbers by value, so the returned probes stay usable after the
    // machine is gone. Calls such as FixedMachine{}.probes() depend on this, and a field changed
    // afterwards reaches only probes built later.
    PlatformProbes probes() const {
        PlatformProbes p;
        p.topology = [] { return nullptr; };
        p.access = [] { return nullptr; };
        p.initializeAccess = [s = accessStatus] { return s; };
        // The probe reports the signature without its low four bits: 0xB0671 gives 0xB067. On
        // failure it leaves *id untouched, unlike the two device probes below.
        p.processorId = [s = processorStatus, v = signature >> 4](std::uint32_t* id) {
            if (s == 1) *id = v;
            return s;
        };
        // The low four bits left out above: 0xB0671 gives stepping 1.
        p.steppingId = [s = steppingStatus, v = signature & 0xF](std::uint32_t* id) {
            if (s == 1) *id = v;
            return s;
        };
        p.hostDeviceId = [s = hostStatus, v = host](std::uint32_t* id) {
            *id = 0xDEAD;  // a failed query may leave anything behind
            if (s == 1) *id = v;
            return s;
        };
        // The same leftover on failure as for the host. Because the tests expect 0 after a failed
        // query, a context that kept whatever the probe wrote would be caught.
        p.graphicsDeviceId = [s = graphicsStatus, v = graphics](std::uint32_t* id) {
            *id = 0xDEAD;
            if (s == 1) *id = v;
            return s;
        };
        return p;
    }
};

// Start-up and detection store into the process's global settings.
class PlatformContextTest : public ::testing::Test {
    // GoogleTest builds a new fixture for each test, so this member lives exactly as long as one
    // test body.
    test::ScopedProcessSettings processSettings_;
};

// Only the exact lower-case string "server" gives a server. Another string or an absent member
// still succeeds as a client, while a member of the wrong type, unparsable text or a missing file
// returns 1 with the client flag at 0.
TEST_F(PlatformContextTest, SkuFileDecidesClientOrServer) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        std::int32_t result;
        std::int32_t client;
    };
    const Case cases[] = {
        {"server", R"({"platform_sku":"server"})", 0, 0},
        {"capital S is a client", R"({"platform_sku":"Server"})", 0, 1},
        {"client", R"({"platform_sku":"client"})", 0, 1},
        {"no member", R"({"other":1})", 0, 1},
        {"number", R"({"platform_sku":5})", 1, 0},
        {"not JSON", "platform_sku = server", 1, 0},
        {"no file", nullptr, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder;
        // With null content the folder stays empty, so the context is pointed at a real folder
        // that lacks the file.
        if (c.content != nullptr) folder.write(PlatformContext::kSkuFileName, c.content);
        PlatformContext context(FixedMachine{}.probes(), folder.path());
        EXPECT_EQ(context.IdentifyPlatformSku(), c.result);
        EXPECT_EQ(context.isClientSku(), c.client);
    }
}

// Each case breaks exactly one step and keeps the others working, so the text that arrives
// identifies the step that stopped start-up.
TEST_F(PlatformContextTest, StartUpFailuresEndWithTheirTexts) {
    struct Case {
        const char* name;
        FixedMachine machine;
        const char* sku;
        const char* error;
    };
    FixedMachine accessFails;
    accessFails.accessStatus = 5;
    FixedMachine processorFails;
    processorFails.processorStatus = 5;
    FixedMachine steppingFails;
    // Zero here and 5 above are both failures, since 1 is the only status that means success.
    steppingFails.steppingStatus = 0;
    const Case cases[] = {
        {"hardware access", accessFails, R"({"platform_sku":"client"})", "Plexa Initialization Failed"},
        {"SKU", FixedMachine{}, R"({"platform_sku":1})", "Platform SKU detection Failed"},
        {"processor", processorFails, R"({"platform_sku":"client"})", "GetprocessorID Failed"},
        {"stepping", steppingFails, R"({"platform_sku":"client"})", "GetCPUSteppingID Failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder folder;
        folder.write(PlatformContext::kSkuFileName, c.sku);
        PlatformContext context(c.machine.probes(), folder.path());
        try {
            context.Initialize();
            // Reached only if Initialize() returns normally. An exception of another type passes
            // the handler below and fails the test as well.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            // Compares the characters; EXPECT_EQ on two char pointers would compare addresses.
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST_F(PlatformContextTest, AClientBeginsTheBusClockMeasurementOnceTheHardwareAccessStarts) {
    struct Case {
        const char* sku;
        int begun;
    };
    for (const Case& c : {Case{R"({"platform_sku":"client"})", 1}, Case{R"({"platform_sku":"server"})", 0}}) {
        SCOPED_TRACE(c.sku);
        test::TempFolder folder;
        folder.write(PlatformContext::kSkuFileName, c.sku);
        FixedMachine machine;
        machine.processorStatus = 5;  // start-up ends at the detection, after the SKU
        PlatformProbes probes = machine.probes();
        // Declared before the context because the probe holds a reference to it, so the counter
        // outlives the context that may call it.
        int begun = 0;
        // probes() assigns no function to this member, so it is set here on the copy. The server
        // row expects the count to stay 0.
        probes.beginBusClockMeasurement = [&begun] {
            ++begun;
            return 1u;
        };
        PlatformContext context(probes, folder.path());
        EXPECT_THROW(context.Initialize(), std::runtime_error);
        EXPECT_EQ(begun, c.begun);
    }
}

TEST_F(PlatformContextTest, DetectionTable) {
    struct Case {
        const char* name;
        std::uint32_t signature;
        std::uint32_t host;
        std::int32_t family;
        std::int32_t variant;
        const char* familyName;
        const char* displayName;
    };
    // Signature and host decide together: 0xB06A2 is PX with host 0xA709 but P with 0xA706, and
    // 0x906A3 is Orvane PS with 0x467B but Orvane P with 0x4601. Stepping counts too: with host
    // 0x6400, 0xB06D0 is Rennic M while 0xB06D2 has no variant. "Orvane S" and "no family" both
    // expect 0 and 0, so only the names tell them apart.
    const Case cases[] = {
        {"Pellor PX", 0xB06A2, 0xA709, 2, 10, "PELLOR", "Pellor PX Quorl Processor"},
        {"Pellor P", 0xB06A2, 0xA706, 2, 9, "PELLOR", "Pellor P Quorl Processor"},
        {"Pellor S", 0xB0671, 0xA700, 2, 7, "PELLOR", "Pellor S Quorl Processor"},
        {"Pellor HX", 0xB06F2, 0x4637, 2, 8, "PELLOR", "Pellor HX Quorl Processor"},
        {"Pellor, no variant", 0xB0671, 0x1234, 2, 0, "PELLOR", ""},
        {"Quillet P", 0xA06A3, 0x7D14, 3, 12, "QUILLET", "Quillet P Quorl Processor"},
        {"Quillet M", 0xA06A0, 0x7D10, 3, 14, "QUILLET", "Quillet M Quorl Processor"},
        {"Quillet S", 0xA06C0, 0x7D18, 3, 11, "QUILLET", "Quillet S Quorl Processor"},
        {"Quillet, no variant", 0xA06A5, 0x7D14, 3, 0, "QUILLET", ""},
        {"Rennic M", 0xB06D0, 0x6400, 5, 15, "RENNIC", "Rennic M Quorl Processor"},
        {"Rennic, no variant", 0xB06D2, 0x6400, 5, 0, "RENNIC", ""},
        {"Wendro, any host", 0x806F8, 0x0001, 1, 6, "WENDRO", "Wendro Quorl Processor"},
        {"Orvane S", 0x90675, 0x4670, 0, 0, "ORVANE", "Orvane S Quorl Core Processor"},
        {"Orvane P", 0x906A0, 0x4659, 0, 1, "ORVANE", "Orvane P Quorl Core Processor"},
        {"Orvane M", 0x906A7, 0x4622, 0, 2, "ORVANE", "Orvane M Quorl Core Processor"},
        {"Orvane N", 0xB06E0, 0x4679, 0, 3, "ORVANE", "Orvane N Quorl Core Processor"},
        {"Orvane SBGA", 0x90670, 0x466B, 0, 4, "ORVANE", "Orvane SBGA Quorl Core Processor"},
        {"Orvane PS", 0x906A3, 0x467B, 0, 5, "ORVANE", "Orvane PS Quorl Core Processor"},
        {"Orvane P, a signature Orvane PS shares", 0x906A3, 0x4601, 0, 1, "ORVANE",
         "Orvane P Quorl Core Processor"},
        {"no family", 0x50654, 0xA700, 0, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous row stored; otherwise old names or numbers could hide a
        // detection that fails to store its own.
        GlobalSettings::instance().set(AppSettings{});
        FixedMachine machine;
        machine.signature = c.signature;
        machine.host = c.host;
        // No folder is passed, as detection is called directly here without reading the SKU file.
        PlatformContext context(machine.probes());
        // A failed ASSERT leaves the whole test, so the remaining rows are not run.
        ASSERT_EQ(context.PlatformDetection(), 0);
        EXPECT_EQ(context.getPlatformFamily(), c.family);
        EXPECT_EQ(context.getPlatformId(), c.variant);
        const AppSettings s = GlobalSettings::instance().get();
        EXPECT_EQ(s.platformFamily, c.family);
        EXPECT_EQ(s.platformVariant, c.variant);
        EXPECT_EQ(s.platformFamilyName, c.familyName);
        EXPECT_EQ(s.platformDisplayName, c.displayName);
        // The stored parts must match the whole: 0xB06A2 is kept as is, with processor 0xB06A and
        // stepping 2. This holds for the "no family" row too.
        EXPECT_EQ(s.processorSignature, static_cast<std::int32_t>(c.signature));
        EXPECT_EQ(s.processorId, static_cast<std::int32_t>(c.signature >> 4));
        EXPECT_EQ(s.steppingId, static_cast<std::int32_t>(c.signature & 0xF));
        EXPECT_EQ(s.hostDeviceId, static_cast<std::int32_t>(c.host));
    }
}

TEST_F(PlatformContextTest, FailedDeviceQueriesLeaveZeroAndDetectionGoesOn) {
    FixedMachine machine;
    machine.graphicsStatus = 5;
    PlatformContext graphicsFails(machine.probes());
    ASSERT_EQ(graphicsFails.PlatformDetection(), 0);
    EXPECT_EQ(graphicsFails.graphicsDeviceId(), 0u);
    EXPECT_EQ(graphicsFails.hostDeviceId(), 0xA700u);
    // Variant 7 is still found, so the variant does not depend on the graphics device.
    EXPECT_EQ(graphicsFails.getPlatformId(), 7);

    // The graphics status is still 5, so both device queries fail for the second context.
    machine.hostStatus = 0;
    PlatformContext hostFails(machine.probes());
    ASSERT_EQ(hostFails.PlatformDetection(), 0);
    EXPECT_EQ(hostFails.hostDeviceId(), 0u);
    EXPECT_EQ(hostFails.getPlatformFamily(), 2) << "the family needs no host bridge";
    // Zero means no variant here, because the family is 2; with family 0 the same number is Orvane
    // S.
    EXPECT_EQ(hostFails.getPlatformId(), 0);
}

}  // namespace
}  // namespace vorn
