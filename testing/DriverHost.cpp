/*
 * Prepares the surroundings in which the driver host starts, and clears them away afterwards. A
 * profile is loaded, patched and written as a file, then the environment and the registry are
 * pointed at it and at the driver executable. This must be done before the first register request,
 * because that request starts the host. Teardown ends the library's use of the driver before the
 * service is removed.
 */
#include "testing/DriverHost.h"

#include <stdlib.h>

#include <fstream>

#include "platform/machine/Machine.h"
#include "platform/machine/MachineProfile.h"
#include "platform/win/Win.h"
#include "sdk/plexa/Plexa.h"
#include "sdk/plexa/PlexaOs.h"

namespace vorn::test {

nlohmann::json profileDocument(const std::string& name, const nlohmann::json& changes) {
    nlohmann::json document = platform::MachineProfile::load(name).raw();
    // A null patch has to be skipped: under JSON merge-patch rules a patch that is not an object
    // replaces the whole document. Inside an object, a null member removes that key.
    if (!changes.is_null()) document.merge_patch(changes);
    return document;
}

std::filesystem::path writeProfile(const std::filesystem::path& folder, const std::string& name,
                                   const nlohmann::json& document) {
    const auto path = folder / (name + ".json");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the path is handed out.
    std::ofstream(path) << document.dump(2);
    return path;
}

bool setDriverPath(const std::string& path) {
    win::HKEY key = nullptr;
    // Opens the key if it exists already, so repeated calls just overwrite the value.
    if (win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, plexa::kDriverPathKey, 0, nullptr, 0,
                             win::KEY_ALL_ACCESS, nullptr, &key, nullptr) != win::ERROR_SUCCESS) {
        return false;
    }
    // The size of a REG_SZ value counts the terminating null, hence the + 1.
    const bool set = win::RegSetValueExA(key, plexa::kDriverPathValue, 0, win::REG_SZ,
                                         reinterpret_cast<const win::BYTE*>(path.c_str()),
                                         static_cast<win::DWORD>(path.size() + 1)) == win::ERROR_SUCCESS;
    win::RegCloseKey(key);
    return set;
}

void removeDriverService() {
    win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return;
    win::SC_HANDLE service = win::OpenServiceA(manager, plexa::kDriverServiceName, win::SERVICE_ALL_ACCESS);
    if (service != nullptr) {
        win::SERVICE_STATUS status{};
        // The result is ignored, since a service that has already stopped refuses the request and
        // must still be deleted. Deletion only marks a service, which goes once it has stopped and
        // its handles are closed.
        win::ControlService(service, win::SERVICE_CONTROL_STOP, &status);
        win::DeleteService(service);
        win::CloseServiceHandle(service);
    }
    win::CloseServiceHandle(manager);
}

DriverHost::DriverHost(const std::string& profile) {
    useProfile(profile);
}

DriverHost::DriverHost(const nlohmann::json& profile) {
    // A document named "pellor-s" is written as "pellor-s-test.json", one without a name as
    // "profile-test.json".
    const std::string name = profile.value("name", std::string("profile")) + "-test";
    useProfile(writeProfile(state_.path(), name, profile).string());
}

// Replaces values already in the environment, and throws if the registry refuses, so a constructed
// DriverHost has its driver path registered.
void DriverHost::useProfile(const std::string& nameOrPath) {
    ::setenv("QUORL_PROFILE_DIR", VORN_SOURCE_DIR "/platform/machine/profiles", 1);
    ::setenv("QUORL_MACHINE_PROFILE", nameOrPath.c_str(), 1);
    // The driver host lives among the executables, not beside the test.
    if (!setDriverPath(std::string(VORN_BIN_DIR) + "/Plexadrv")) {
        throw std::runtime_error("the driver path could not be registered");
    }
}

DriverHost::~DriverHost() {
    // Whatever a failed test left initialised is balanced, so the host stops with the test.
    while (PlexaTerminate() == 1) {
    }
    removeDriverService();
    ::unsetenv("QUORL_MACHINE_PROFILE");
}

void DriverHostTest::StartWith(const nlohmann::json& load, const std::function<void(nlohmann::json&)>& edit) {
    profile_ = profileDocument("pellor-s");
    profile_["load"] = load;
    // The edit runs after the load is set, so it can override that too, and RatioAtTheLoad sees
    // the result.
    if (edit) edit(profile_);
    host_ = std::make_unique<DriverHost>(profile_);
}

unsigned DriverHostTest::RatioAtTheLoad() const {
    auto clock = std::make_shared<platform::ManualClock>(1'000'000'000);
    platform::Machine machine(platform::MachineProfile::fromJson(profile_, "ratio-at-the-load"), clock);
    // The machine shares this clock, so it sees one millisecond pass before the register is read.
    clock->advanceNs(1'000'000);
    // The ratio is in bits 8 to 15: a value of 0x2A00 gives 0x2A, which is 42.
    return static_cast<unsigned>((machine.readMsr(0, 0x198) >> 8) & 0xFF);
}

}  // namespace vorn::test
