#include "script/ScriptFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "app/AppHelpers.h"
#include "app/QuotedText.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void refuse(const std::string& reason) {
    throw std::runtime_error(reason);
}

std::string errnoText(int error) {
    return std::strerror(error);
}

// A path of the script folder as a refusal shows it: whole (the system bounds it), a control
// character of a file's name by its code.
std::string shownPath(const fs::path& path) {
    return quotedText(path.string());
}

// Closes a descriptor when it goes out of scope.
struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

ScriptFileTooLarge::ScriptFileTooLarge(std::uintmax_t bytes)
    : std::runtime_error("The script file is too large: " + std::to_string(bytes) +
                         " bytes; a script file holds at most " + std::to_string(kMaxScriptFileBytes) +
                         " bytes (" + std::to_string(kMaxScriptFileBytes >> 20) + " MiB).") {}

fs::path scriptFilePath(const std::string& requested, const std::string& folder, bool mustExist) {
    if (requested.empty()) refuse("No file name was given.");
    // The name as every refusal shows outside text: it may be as long as a request, and a
    // command-line run prints the refusal.
    const std::string shown = quotedText(requested, kShownTextBytes);
    std::error_code error;
    const fs::path root = fs::canonical(folder, error);
    if (error) refuse("The script folder " + folder + " is not available: " + error.message());
    fs::path path(requested);
    if (path.is_relative()) path = root / path;
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") refuse("The path names no file: " + shown);
    const fs::path parent = fs::canonical(path.parent_path(), error);
    if (error) refuse("The folder of " + shown + " is not available: " + error.message());
    if (parent != root && !liesInside(parent, root))
        refuse("The path lies outside the script folder: " + shown);
    const fs::path file = parent / name;
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) {
        if (errno == ENOENT && !mustExist) return file;
        refuse(shown + ": " + errnoText(errno));
    }
    if (S_ISLNK(info.st_mode)) refuse("The path names a link, not a script file: " + shown);
    if (!S_ISREG(info.st_mode)) refuse("The path names no regular file: " + shown);
    return file;
}

std::string readScriptFile(const fs::path& file) {
    // No link is followed, and a FIFO put in place after the check does not block the open.
    FileDescriptor in{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (in.fd < 0) refuse(shownPath(file) + ": " + errnoText(errno));
    struct stat info {};
    if (::fstat(in.fd, &info) != 0) refuse(shownPath(file) + ": " + errnoText(errno));
    if (!S_ISREG(info.st_mode)) refuse("The path names no regular file: " + shownPath(file));
    // Refused before anything is read: a file past the bound would only be refused once held.
    if (static_cast<std::uintmax_t>(info.st_size) > kMaxScriptFileBytes)
        throw ScriptFileTooLarge(static_cast<std::uintmax_t>(info.st_size));
    std::string text;
    // One allocation for the whole file.
    text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) refuse(shownPath(file) + ": " + errnoText(errno));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // A file that grows while it is read is held to the bound all the same.
        if (text.size() > kMaxScriptFileBytes) throw ScriptFileTooLarge(text.size());
    }
    return text;
}

void writeScriptFile(const fs::path& file, const std::string& text) {
    // A name of its own: the target's name may already be as long as the file system takes.
    std::string pattern = (file.parent_path() / ".script-save.XXXXXX").string();
    FileDescriptor out{::mkstemp(pattern.data())};
    if (out.fd < 0) refuse("Could not create " + shownPath(file) + ": " + errnoText(errno));
    const fs::path temporary(pattern);
    int error = ::fchmod(out.fd, 0644) == 0 ? 0 : errno;
    for (std::size_t done = 0; error == 0 && done < text.size();) {
        const ssize_t n = ::write(out.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    if (error == 0 && ::fsync(out.fd) != 0) error = errno;
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), file.c_str()) != 0) error = errno;
    if (error != 0) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        refuse("Could not write " + shownPath(file) + ": " + errnoText(error));
    }
}

}  // namespace vorn
