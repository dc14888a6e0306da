// Test support around the driver's service record: where the driver is found, and removing the
// service so that no host outlives a test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/win/Win.h"
#include "sdk/plexa/PlexaOs.h"

namespace plexa::test {

// Points the library at the driver executable `path`.
inline void setDriverPath(const std::string& path) {
    namespace win = vorn::win;
    win::HKEY key = nullptr;
    ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_LOCAL_MACHINE, plexa::kDriverPathKey, 0, nullptr, 0,
                                   win::KEY_ALL_ACCESS, nullptr, &key, nullptr),
              win::ERROR_SUCCESS);
    ASSERT_EQ(win::RegSetValueExA(key, plexa::kDriverPathValue, 0, win::REG_SZ,
                                  reinterpret_cast<const win::BYTE*>(path.c_str()),
                                  static_cast<win::DWORD>(path.size() + 1)),
              win::ERROR_SUCCESS);
    win::RegCloseKey(key);
}

// Stops and deletes the driver's service, if there is one.
inline void removeDriverService() {
    namespace win = vorn::win;
    win::SC_HANDLE manager = win::OpenSCManagerA(nullptr, nullptr, win::SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return;
    win::SC_HANDLE service = win::OpenServiceA(manager, plexa::kDriverServiceName, win::SERVICE_ALL_ACCESS);
    if (service != nullptr) {
        win::SERVICE_STATUS status{};
        win::ControlService(service, win::SERVICE_CONTROL_STOP, &status);
        win::DeleteService(service);
        win::CloseServiceHandle(service);
    }
    win::CloseServiceHandle(manager);
}

}  // namespace plexa::test
