/*
 * Brings the process up in a fixed order, then answers lookups from what it found. Initialize
 * reaches the machine through the probes and passes its findings on through GlobalSettings: it
 * stores the loaded settings with the SKU flag, PlatformDetection reads them back and adds the
 * identifiers, family and variant, and both factories are built from the result. A failure of
 * hardware access, SKU or processor identification throws before the factories exist, and
 * getReader and getWorkload then answer that nothing is available.
 */
#include "app/PlatformContext.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "app/AppHelpers.h"
#include "app/AppSettingsManager.h"
#include "app/GlobalSettings.h"
#include "app/PlatformFamilies.h"
#include "app/PlatformSettings.h"
#include "app/PlatformVariants.h"
#include "app/ReaderApiFactory.h"
#include "app/WorkloadApiFactory.h"
#include "hardware/LogicalProcessors.h"
#include "hardware/PlexaAccess.h"
#include "hardware/Topology.h"
#include "platform/win/SystemInfo.h"
#include "sdk/cpuutil/CpuUtility.h"
#include "telemetry/cputhermal/CPUThermalDeviceIds.h"

namespace vorn {

namespace {

// Why the hardware access did not start, where the machine tells: a processor other than a
// GenuineQuorl one is not supported (the driver refuses it), and a machine that cannot be read
// throws its own error here. Otherwise the plain failure.
[[noreturn]] void accessFailed() {
    std::uint32_t leaf0[4] = {};
    cpuidCount(0, leaf0, 0);
    char vendor[13] = {};
    // CPUID leaf 0 spells the vendor across EBX, EDX and ECX, hence elements 1, 3 and 2; the
    // thirteenth byte stays zero and ends the string for strcmp.
    std::memcpy(vendor, &leaf0[1], 4);
    std::memcpy(vendor + 4, &leaf0[3], 4);
    std::memcpy(vendor + 8, &leaf0[2], 4);
    if (std::strcmp(vendor, "GenuineQuorl") != 0) {
        throw std::runtime_error(std::string("Plexa Initialization Failed: the processor (\"") + vendor +
                                 "\") is not supported; Vorn runs on GenuineQuorl processors");
    }
    // The driver serves the administrators alone: without their rights it cannot be installed,
    // started or opened.
    if (!win::IsUserAnAdmin()) {
        throw std::runtime_error(
            "Plexa Initialization Failed: the driver Plexadrv needs administrator (root) rights; run Vorn as "
            "root");
    }
    throw std::runtime_error("Plexa Initialization Failed");
}

}  // namespace

PlatformProbes PlatformProbes::production() {
    PlatformProbes p;
    p.topology = [] { return Topology::getInstance(); };
    p.access = [] { return PlexaAccess::getInstance(); };
    p.initializeAccess = [] {
        const std::uint32_t status = PlexaAccess::getInstance()->initialize();
        // accessFailed never returns, so this probe can only answer 1; the plain check in
        // Initialize serves probes that report failure by their result.
        if (status != 1) accessFailed();
        return status;
    };
    p.processorId = [](std::uint32_t* id) { return GetprocessorID(id); };
    p.steppingId = [](std::uint32_t* id) { return GetCPUSteppingID(id); };
    p.hostDeviceId = [](std::uint32_t* id) { return GetHostDeviceID(0, id); };
    p.graphicsDeviceId = [](std::uint32_t* id) { return GetGraphicsDeviceID(0, id); };
    p.beginBusClockMeasurement = [] { return BeginBusClockMeasurement(); };
    return p;
}

PlatformContext& PlatformContext::getInstance() {
    static PlatformContext context(PlatformProbes::production());
    return context;
}

PlatformContext::PlatformContext(PlatformProbes probes, std::filesystem::path searchRoot)
    : probes_(std::move(probes)), searchRoot_(std::move(searchRoot)) {}

PlatformContext::~PlatformContext() = default;

std::int32_t PlatformContext::Initialize(std::span<const ReaderRow> readers,
                                         std::span<const WorkloadRow> workloads) {
    // 1. Topology: without one, start-up goes on.
    topology_ = probes_.topology ? probes_.topology() : nullptr;

    // 2. Hardware access.
    access_ = probes_.access ? probes_.access() : nullptr;
    // An empty probe counts as a failure here, while an empty topology probe merely leaves the
    // pointer null.
    if (!probes_.initializeAccess || probes_.initializeAccess() != 1) {
        throw std::runtime_error("Plexa Initialization Failed");
    }

    // 3. SKU.
    if (IdentifyPlatformSku() != 0) throw std::runtime_error("Platform SKU detection Failed");
    // A client's CPU thermal and frequency libraries each measure the bus clock over a second when
    // the CPU reader starts; begun here, their measurements overlap the rest of the start-up.
    if (clientSku_ == 1 && probes_.beginBusClockMeasurement) probes_.beginBusClockMeasurement();

    // 4. Settings.
    AppSettingsManager& manager = AppSettingsManager::getInstance();
    AppSettings settings = manager.getSettings();
    // The flag comes from the SKU step, replacing whatever the loaded settings held. They must be
    // in GlobalSettings before PlatformDetection, which edits that copy and would otherwise fill
    // in mere defaults.
    settings.isClientSku = clientSku_;
    GlobalSettings::instance().set(settings);

    // 5. Family and variant.
    PlatformDetection();

    // 6. Factories, from the settings as they now stand.
    const AppSettings current = GlobalSettings::instance().get();
    // The factories receive this context's address, which stays valid for its lifetime because it
    // cannot be copied.
    readerFactory_ = std::make_shared<ReaderApiFactory>(readers, access_, this, current);
    workloadFactory_ = std::make_shared<WorkloadApiFactory>(workloads, access_, this, current);

    // 7. The manager keeps a copy.
    manager.setSettings(current);
    return 0;
}

// Only the exact text "server" gives 0; another text or a missing key gives 1, a client. A value
// that is not a string throws inside get and ends in the catch, leaving clientSku_ as it was.
std::int32_t PlatformContext::IdentifyPlatformSku() {
    try {
        nlohmann::json sku;
        readJsonFile(kSkuFileName, sku, searchRoot_);
        std::int32_t client = 1;
        if (sku.is_object() && sku.contains("platform_sku")) {
            client = sku["platform_sku"].get<std::string>() == "server" ? 0 : 1;
        }
        clientSku_ = client;
        return 0;
    } catch (const std::exception&) {
        return 1;
    }
}

std::int32_t PlatformContext::PlatformDetection() {
    std::uint32_t id = 0;
    if (!probes_.processorId || probes_.processorId(&id) != 1)
        throw std::runtime_error("GetprocessorID Failed");
    processorId_ = id;
    std::uint32_t stepping = 0;
    if (!probes_.steppingId || probes_.steppingId(&stepping) != 1) {
        throw std::runtime_error("GetCPUSteppingID Failed");
    }
    steppingId_ = stepping;
    // The stepping becomes the lowest hex digit: identifier 0xB067 with stepping 1 gives 0xB0671.
    // With host bridge 0xA700 that selects family 2 and variant 7.
    processorSignature_ = (processorId_ << 4) | (steppingId_ & 0xFu);

    std::uint32_t host = 0;
    if (!probes_.hostDeviceId || probes_.hostDeviceId(&host) != 1) {
        // Clears anything a failed probe may have written. With 0, a variant that lists host
        // bridges cannot match, but family 2, 3 or 5 is still found from the processor identifier
        // alone.
        host = 0;
    }
    hostDeviceId_ = host;
    std::uint32_t graphics = 0;
    if (!probes_.graphicsDeviceId || probes_.graphicsDeviceId(&graphics) != 1) {
        graphics = 0;
    }
    graphicsDeviceId_ = graphics;

    // The copy is taken here and put back at the end under separate locks, so a change made in
    // between would be lost; this relies on start-up being single-threaded.
    AppSettings settings = GlobalSettings::instance().get();
    const PlatformMatch match = matchPlatform(processorId_, processorSignature_, hostDeviceId_);
    // Without a match the number stays 0, which also names a real variant; the empty display name
    // tells the two cases apart.
    if (match.variantMatched) {
        platformVariant_ = match.variant;
        displayNames_[match.variant] = std::string(platformVariantDisplayName(match.variant));
    }
    if (match.familyMatched) {
        platformFamily_ = match.family;
        settings.platformFamilyName = std::string(platformFamilyName(match.family));
    }

    settings.platformFamily = platformFamily_;
    settings.platformVariant = platformVariant_;
    settings.platformDisplayName = displayName(platformVariant_);
    settings.processorId = static_cast<std::int32_t>(processorId_);
    settings.steppingId = static_cast<std::int32_t>(steppingId_);
    settings.processorSignature = static_cast<std::int32_t>(processorSignature_);
    settings.hostDeviceId = static_cast<std::int32_t>(hostDeviceId_);
    settings.graphicsDeviceId = static_cast<std::int32_t>(graphicsDeviceId_);
    GlobalSettings::instance().set(settings);
    return 0;
}

std::string PlatformContext::displayName(std::int32_t variant) const {
    // Uses find because operator[] would insert an empty name and is not available on a const map.
    auto it = displayNames_.find(variant);
    return it == displayNames_.end() ? std::string() : it->second;
}

AppSettings PlatformContext::getSettings() const {
    return PlatformSettings::getSettings();
}

// Changes only the stored settings; the SKU, family and variant members keep what start-up
// detected, so isClientSku() and its neighbours do not follow an edit made here.
void PlatformContext::setSettings(const AppSettings& settings) {
    PlatformSettings::setSettings(settings);
}

std::int32_t PlatformContext::getReader(const std::string& name, std::shared_ptr<api::IReaderApi>& out) {
    if (!readerFactory_) {
        // Clears the caller's pointer so that an object from an earlier lookup is not mistaken for
        // the answer.
        out.reset();
        return ReaderApiFactory::kNotAvailable;
    }
    return readerFactory_->getReader(name, out);
}

std::int32_t PlatformContext::getWorkload(const std::string& name, std::shared_ptr<api::IWorkloadApi>& out) {
    if (!workloadFactory_) {
        out.reset();
        return WorkloadApiFactory::kNotAvailable;
    }
    return workloadFactory_->getWorkload(name, out);
}

}  // namespace vorn
