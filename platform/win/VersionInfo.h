#pragma once
// Version blocks (the RT_VERSION resource): GetFileVersionInfoSizeW, GetFileVersionInfoW and
// VerQueryValueW, and the one builder of a block that the program's own version and test files
// share. The program's own path answers its registered version block (Resources.h); any other
// file is read as a PE file, as data.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/win/WinTypes.h"

namespace vorn::win {

struct VS_FIXEDFILEINFO {
    DWORD dwSignature;  // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD size, LPVOID data);
// "\" answers the VS_FIXEDFILEINFO; "\VarFileInfo\Translation" its language and code page words.
// Text values are UTF-16 in the block and cannot be handed out as wide text here: they answer
// FALSE with ERROR_NOT_SUPPORTED.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length);

struct VersionBlock {
    std::array<WORD, 4> fileVersion{};
    std::array<WORD, 4> productVersion{};
    WORD language = 0x0409;
    WORD codePage = 1200;
    std::vector<std::pair<std::u16string, std::u16string>> strings;  // StringFileInfo, in order
};

// The VS_VERSIONINFO bytes of a block (an application for Windows NT, no flags).
std::vector<std::uint8_t> buildVersionResource(const VersionBlock& block);

}  // namespace vorn::win
