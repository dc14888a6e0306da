#include "app/UserFolders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vorn {
namespace {

namespace fs = std::filesystem;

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

// HOME names the home of the user who started the program; the account record stands in when
// it is unset or not an absolute folder.
std::string userHome() {
    const char* env = std::getenv("HOME");
    if (env != nullptr && env[0] == '/') return env;
    std::string name, home;
    return currentAccount(name, home) ? home : std::string();
}

// The path resolved as far as it exists, without a trailing separator, so that two spellings of
// one folder compare equal component by component.
std::optional<fs::path> resolved(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(path, ec);
    if (ec || out.empty()) return std::nullopt;
    out = out.lexically_normal();
    if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
    return out;
}

bool isSameOrBelow(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// An open folder, closed with the object; -1 when it could not be opened.
class FolderFd {
  public:
    explicit FolderFd(int fd) : fd_(fd) {}
    ~FolderFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderFd(const FolderFd&) = delete;
    FolderFd& operator=(const FolderFd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

[[noreturn]] void folderFailed(const std::string& folder, const std::string& reason) {
    throw std::runtime_error("the folder " + folder + " cannot be made: " + reason);
}

[[noreturn]] void folderFailed(const std::string& folder, int error) {
    folderFailed(folder, std::strerror(error));
}

// Makes the folder `name` in `parent` when it is missing and opens it; `follow` lets a symbolic
// link stand in its place.
int makeAndOpen(int parent, const std::string& name, bool follow, const std::string& shown) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) folderFailed(shown, errno);
    const int fd =
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd >= 0) return fd;
    const int error = errno;
    struct stat st {};
    if (!follow && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        folderFailed(shown, "a symbolic link stands in its place");
    folderFailed(shown, error);
}

}  // namespace

void createUserFolders(const UserFolders& folders) {
    fs::path documents = fs::path(folders.documents).lexically_normal();
    if (!documents.has_filename()) documents = documents.parent_path();
    if (documents.is_relative() || !documents.has_filename()) folderFailed(folders.documents, EINVAL);
    // The documents folder and what holds it are the user's to place, links included.
    const FolderFd home(::open(documents.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (home.get() < 0) folderFailed(folders.documents, errno);
    const FolderFd top(makeAndOpen(home.get(), documents.filename().string(), true, folders.documents));
    for (const std::string* folder : {&folders.workspace, &folders.script, &folders.log, &folders.alert}) {
        if (folder->compare(0, folders.documents.size(), folders.documents) != 0)
            folderFailed(*folder, EINVAL);
        const fs::path below = fs::path(folder->substr(folders.documents.size())).lexically_normal();
        std::string shown = folders.documents;
        std::optional<FolderFd> current;
        for (const auto& part : below) {
            const std::string name = part.string();
            if (name.empty()) continue;
            if (name == "." || name == ".." || part.is_absolute()) folderFailed(*folder, EINVAL);
            shown += name + "/";
            const int parent = current ? current->get() : top.get();
            current.emplace(makeAndOpen(parent, name, false, shown));
        }
    }
}

std::string getUserName() {
    std::string name, home;
    return currentAccount(name, home) ? name : std::string();
}

std::string getUserDocumentsFolder() {
    std::string home = userHome();
    if (home.empty()) return {};
    if (home.back() != '/') home += '/';
    return home + "Documents/";
}

UserFolders userFoldersBelow(const std::string& documents) {
    return {documents, documents + "Vornhome/workspace/", documents + "Vornhome/script/",
            documents + "Vornhome/log/", documents + "Vornhome/alert/"};
}

UserFolders getUserFolders() {
    const std::string documents = getUserDocumentsFolder();
    if (documents.empty()) throw std::runtime_error("the user's documents folder is unknown");
    return userFoldersBelow(documents);
}

std::optional<fs::path> resolveInsideUserFolders(const std::string& folder) {
    if (folder.empty() || fs::path(folder).is_relative()) return std::nullopt;
    const std::string documents = getUserDocumentsFolder();
    if (documents.empty()) return std::nullopt;
    const auto path = resolved(folder);
    if (!path) return std::nullopt;
    const UserFolders user = userFoldersBelow(documents);
    for (const std::string* root : {&user.workspace, &user.script, &user.log, &user.alert}) {
        const auto rootPath = resolved(*root);
        if (rootPath && isSameOrBelow(*path, *rootPath)) return path;
    }
    return std::nullopt;
}

}  // namespace vorn
