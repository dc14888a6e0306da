#include "platform/win/Window.h"

namespace vorn::win {

namespace {
constexpr DWORD kInvalidWindowHandle = 1400;  // ERROR_INVALID_WINDOW_HANDLE
}

HWND FindWindowA(LPCSTR /*className*/, LPCSTR /*windowName*/) {
    SetLastError(0);
    return nullptr;
}

BOOL ShowWindow(HWND /*window*/, int /*command*/) {
    return FALSE;
}

BOOL SetWindowPos(HWND /*window*/, HWND /*insertAfter*/, int /*x*/, int /*y*/, int /*cx*/, int /*cy*/,
                  UINT /*flags*/) {
    SetLastError(kInvalidWindowHandle);
    return FALSE;
}

}  // namespace vorn::win
