#include "app/UserFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace vorn {
namespace {

// The account record of the user the process runs as; the Windows user name and profile map to
// it until the platform layer's folder mapping takes over.
bool currentAccount(std::string& name, std::string& home) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd record{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &record, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return false;
    }
    name = found->pw_name != nullptr ? found->pw_name : "";
    home = found->pw_dir != nullptr ? found->pw_dir : "";
    return true;
}

}  // namespace

std::string getUserName() {
    std::string name, home;
    return currentAccount(name, home) ? name : std::string();
}

std::string getUserDocumentsFolder() {
    std::string name, home;
    if (!currentAccount(name, home) || home.empty()) return {};
    if (home.back() != '/') home += '/';
    return home + "Documents/";
}

}  // namespace vorn
