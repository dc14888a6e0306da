#pragma once
// Where the Windows folders of the system are on this machine, in one place:
// - "C:\Program Files\Quorl Corporation\<product>\..." (and "Program Files (x86)"): the folder of
//   the executables (the installation folder);
// - "C:\Users\<user>\Documents\...": "Documents" in the home of the user who started the program
//   (the invoking user under sudo);
// - "C:\Temp\...": the root-owned folder "Temp" under the platform state folder;
// - any other "X:\..." path: the folder "drives/x" under the platform state folder, so that no
//   Windows path reaches an unrelated host file;
// - device names ("\\.\...") are left as they are; "\" separators become "/" everywhere else.

#include <filesystem>
#include <string>
#include <string_view>

namespace vorn::win {

std::string mapWindowsPath(std::string_view windowsPath);

std::filesystem::path installationFolder();
std::filesystem::path documentsFolder();
std::filesystem::path tempFolder();  // created (root-owned, mode 0755) when missing

// The name of the user who started the program (the invoking user under sudo).
std::string startingUserName();

// An executable or library name as the system writes it ("Plexadrv.sys", "plr_stress.exe"),
// mapped, with a ".exe", ".sys" or ".dll" suffix dropped.
std::string executablePath(std::string_view windowsPath);

}  // namespace vorn::win
