/*
 * Carries out Windows-style file calls with POSIX system calls: a path is first mapped to its
 * Linux form, the work is done, and an errno is turned into a Windows error stored with
 * SetLastError. Calls that return BOOL report failure through one small helper, while those that
 * return a handle or a number set the error themselves and return their own failure value. Opened
 * files and directory listings live behind handles, which later calls look up by object type. File
 * times pass through 64-bit tick counts, so the conversions share the same two constants.
 */
#include "platform/win/FileApi.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/Paths.h"
#include "platform/win/WideText.h"

namespace vorn::win {

namespace {

constexpr std::int64_t kEpochDifference = 11644473600;  // seconds from 1601 to 1970
constexpr std::int64_t kTicksPerSecond = 10000000;

std::string mapped(LPCWSTR path) {
    return mapWindowsPath(wideToUtf8(path));
}

// Lets a BOOL function set the error and return FALSE in one statement.
bool fail(DWORD code) {
    SetLastError(code);
    return false;
}

// Joins the two halves into one count of 100 ns ticks since 1601; a high part of 1 with a low part
// of 0 is 4294967296 ticks, about 429 seconds.
std::int64_t ticks(const FILETIME& t) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

FILETIME fromTicks(std::int64_t v) {
    const auto u = static_cast<std::uint64_t>(v);
    return FILETIME{static_cast<DWORD>(u), static_cast<DWORD>(u >> 32)};
}

// Moves the origin from 1970 to 1601 before scaling, so Unix time 0 becomes 116444736000000000
// ticks. Nanoseconds are cut to whole ticks: 150 ns counts as 1.
FILETIME fromTimespec(const timespec& t) {
    return fromTicks((static_cast<std::int64_t>(t.tv_sec) + kEpochDifference) * kTicksPerSecond +
                     t.tv_nsec / 100);
}

// Takes the bare name, not the path, because the hidden attribute comes from a leading dot. A file
// ".profile" with mode 0444 gives archive, read-only and hidden together.
DWORD attributesOf(const struct stat& st, const std::string& name) {
    DWORD a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    if ((st.st_mode & 0222) == 0) {
        a |= FILE_ATTRIBUTE_READONLY;
    }
    if (!name.empty() && name[0] == '.' && name != "." && name != "..") {
        a |= FILE_ATTRIBUTE_HIDDEN;
    }
    return a;
}

// A listing taken whole by FindFirstFileW and then handed out entry by entry, so files created or
// removed later do not change what FindNextFileW returns.
class WideSearch : public SearchObject {
  public:
    std::vector<WIN32_FIND_DATAW> found;
    // Replaced when reading the folder failed or a name was too long, so the caller gets the good
    // entries first and learns of the problem only at the end.
    DWORD endError = ERROR_NO_MORE_FILES;  // what the listing answers after its last entry
    std::mutex lock;                       // guards next
    // Starts at 1 because FindFirstFileW itself delivers entry 0.
    std::size_t next = 1;
};

}  // namespace

// Checks the path before opening, for precise Windows errors, and the descriptor after opening,
// since the path may have come to mean another file in between. Success also sets the last error,
// so callers can read it after a valid handle.
HANDLE openRegularFile(LPCSTR fileName, DWORD desiredAccess, DWORD disposition) {
    const std::string path = mapWindowsPath(fileName);
    const bool write = (desiredAccess & (GENERIC_WRITE | GENERIC_ALL)) != 0;
    // A request with neither read nor write access, such as FILE_WRITE_ATTRIBUTES alone, still
    // opens for reading, because POSIX needs one of the access modes.
    const bool read = (desiredAccess & (GENERIC_READ | GENERIC_ALL)) != 0 || !write;
    // O_NONBLOCK keeps the open from hanging on a pipe that has no writer; it is cleared again
    // once the file is known to be regular.
    int flags = O_CLOEXEC | O_NONBLOCK | (write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY);
    switch (disposition) {
        case CREATE_NEW:
            flags |= O_CREAT | O_EXCL;
            break;
        // O_TRUNC is not used here: emptying the file waits until fstat has confirmed what was
        // opened.
        case CREATE_ALWAYS:
            flags |= O_CREAT;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            flags |= O_CREAT;
            break;
        case TRUNCATE_EXISTING:
            if (!write) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }
    struct stat before {};
    const bool existed = ::stat(path.c_str(), &before) == 0;
    // The write bits are tested by hand because root passes the permission check of open even when
    // none is set. This test comes first, so CREATE_NEW on an existing folder gives
    // ERROR_ACCESS_DENIED, not ERROR_FILE_EXISTS.
    if (existed && (S_ISDIR(before.st_mode) || (write && (before.st_mode & 0222) == 0))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (existed && disposition == CREATE_NEW) {
        SetLastError(ERROR_FILE_EXISTS);
        return INVALID_HANDLE_VALUE;
    }
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
        // EEXIST can still arise here when another process creates the file after the stat above;
        // O_EXCL catches that case, and it gets the same error as the early check.
        SetLastError(errno == EEXIST ? ERROR_FILE_EXISTS : winErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if ((disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && ::ftruncate(fd, 0) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        SetLastError(winErrorFromErrno(err));
        return INVALID_HANDLE_VALUE;
    }
    // As on Windows: the *_ALWAYS dispositions say whether the file was there.
    SetLastError((existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS))
                     ? ERROR_ALREADY_EXISTS
                     : ERROR_SUCCESS);
    // The handle's object takes the descriptor, so it is not closed here.
    return insertHandle(std::make_shared<FileDescriptorObject>(fd, FileDescriptorObject::Kind::File));
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    auto f = lookupHandleAs<FileDescriptorObject>(file);
    struct stat st {};
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_FILE_SIZE;
    }
    if (::fstat(f->fd(), &st) != 0) {
        SetLastError(winErrorFromErrno(errno));
        return INVALID_FILE_SIZE;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A 5 GiB file gives a high part of 1 and a low part of 1073741824. Without a place for the
    // high part, a size of exactly 0xFFFFFFFF is refused as well, since it would equal
    // INVALID_FILE_SIZE.
    if (sizeHigh != nullptr) {
        *sizeHigh = static_cast<DWORD>(size >> 32);
    } else if (size >= 0xFFFFFFFFull) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_SIZE;
    }
    // With sizeHigh given, a valid low part can equal INVALID_FILE_SIZE; the cleared error is how
    // a caller tells that size from a failure.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

BOOL DeleteFileW(LPCWSTR fileName) {
    if (fileName == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const std::string path = mapped(fileName);
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder is removed as a link and only a
    // real folder is refused. If lstat fails, unlink below reports the reason.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return fail(ERROR_ACCESS_DENIED);
    }
    if (::unlink(path.c_str()) != 0) {
        return fail(winErrorFromErrno(errno));
    }
    return TRUE;
}

// Opens and checks the source, checks the target, fills a temporary file, then renames it into
// place. Failures before the temporary file exists return directly; later ones are gathered in ok
// and err, so the cleanup at the end handles them all.
BOOL CopyFileW(LPCWSTR existing, LPCWSTR target, BOOL failIfExists) {
    if (existing == nullptr || target == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const std::string from = mapped(existing);
    const std::string to = mapped(target);
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) {
        return fail(winErrorFromErrno(errno));
    }
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return fail(ERROR_ACCESS_DENIED);
    }
    struct stat old {};
    if (::stat(to.c_str(), &old) == 0) {
        if (failIfExists) {
            ::close(in);
            return fail(ERROR_FILE_EXISTS);
        }
        // The rename below needs write permission on the folder, not on the old file, so without
        // this test a read-only target would be replaced.
        if (S_ISDIR(old.st_mode) || (old.st_mode & 0222) == 0) {
            ::close(in);
            return fail(ERROR_ACCESS_DENIED);
        }
    }
    // The copy is written beside the target and renamed over it, so a failure leaves no half file.
    std::string temp = to + ".XXXXXX";
    // mkostemp fills in the X characters in temp itself, so the same string later names the file
    // for rename or unlink. Being in the target's folder keeps both on one file system, which
    // rename requires.
    const int out = ::mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return fail(winErrorFromErrno(err));
    }
    std::vector<char> buffer(1 << 20);
    bool ok = true;
    int err = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero is the end of the source and leaves ok true; the errno stored then is not used
        // unless a later step fails, and that step stores its own.
        if (n <= 0) {
            ok = n == 0;
            err = errno;
            break;
        }
        // write may take fewer bytes than offered, so the rest is offered again: of 1000 bytes
        // with 600 taken, the next call starts at offset 600 with 400 left.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w < 0) {
                ok = false;
                err = errno;
                break;
            }
            done += w;
        }
        if (!ok) {
            break;
        }
    }
    ::close(in);
    // mkostemp creates the file with mode 0600, so the source's permission bits, read-only
    // included, are set explicitly. Doing it after the writing and before the rename means the
    // target never appears with the temporary mode.
    if (ok && ::fchmod(out, st.st_mode & 07777) != 0) {
        ok = false;
        err = errno;
    }
    // Some file systems report a failed write only at close, so its result counts too, unless an
    // earlier error is already recorded.
    if (::close(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(temp.c_str(), to.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return fail(err == 0 ? ERROR_CANTWRITE : winErrorFromErrno(err));
    }
    return TRUE;
}

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
    // With a null buffer and size 0, getcwd allocates a string of the needed length, which is
    // freed below.
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) {
        SetLastError(winErrorFromErrno(errno));
        return 0;
    }
    const std::wstring wide = utf8ToWide(cwd);
    std::free(cwd);
    // Equality is too small as well, because the terminator needs a place: "/tmp" in a buffer of 4
    // returns 5, and in a buffer of 5 returns 4.
    if (buffer == nullptr || size <= wide.size()) {
        return static_cast<DWORD>(wide.size() + 1);
    }
    wide.copy(buffer, wide.size());
    buffer[wide.size()] = L'\0';
    return static_cast<DWORD>(wide.size());
}

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
    if (path == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // The process's umask removes bits from 0777; the security attributes are not used.
    if (::mkdir(mapped(path).c_str(), 0777) != 0) {
        return fail(winErrorFromErrno(errno));
    }
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    const std::string path = mapped(fileName);
    struct stat st {};
    // stat follows symbolic links, so the attributes are those of the target, while the hidden bit
    // below comes from the link's own name.
    if (::stat(path.c_str(), &st) != 0) {
        SetLastError(winErrorFromErrno(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    const auto slash = path.find_last_of('/');
    return attributesOf(st, slash == std::string::npos ? path : path.substr(slash + 1));
}

// Only the read-only bit has an effect. Setting it turns 0644 into 0444; clearing it gives back
// the owner's write bit alone, so 0664 ends as 0644 after both steps. A file with some write bit
// already set keeps its mode.
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes) {
    if (fileName == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const std::string path = mapped(fileName);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return fail(winErrorFromErrno(errno));
    }
    mode_t mode = st.st_mode & 07777;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        mode &= ~static_cast<mode_t>(0222);
    } else if ((mode & 0222) == 0) {
        mode |= S_IWUSR;
    }
    // An unchanged mode skips chmod, which would fail for a caller who does not own the file.
    if (mode != (st.st_mode & 07777) && ::chmod(path.c_str(), mode) != 0) {
        return fail(winErrorFromErrno(errno));
    }
    return TRUE;
}

BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) {
    auto f = lookupHandleAs<FileDescriptorObject>(file);
    struct stat st {};
    if (!f) {
        return fail(ERROR_INVALID_HANDLE);
    }
    if (::fstat(f->fd(), &st) != 0) {
        return fail(winErrorFromErrno(errno));
    }
    // The modification time stands in for the creation time, so both outputs carry the same value.
    if (creation != nullptr) {
        *creation = fromTimespec(st.st_mtim);
    }
    if (lastAccess != nullptr) {
        *lastAccess = fromTimespec(st.st_atim);
    }
    if (lastWrite != nullptr) {
        *lastWrite = fromTimespec(st.st_mtim);
    }
    return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME*, const FILETIME* lastAccess, const FILETIME* lastWrite) {
    auto f = lookupHandleAs<FileDescriptorObject>(file);
    if (!f) {
        return fail(ERROR_INVALID_HANDLE);
    }
    auto toSpec = [](const FILETIME* t) {
        // UTIME_OMIT makes futimens leave that time as it is, which is how a null argument is
        // honoured.
        timespec s{0, UTIME_OMIT};
        if (t != nullptr) {
            const std::int64_t v = ticks(*t);
            s.tv_sec = static_cast<time_t>(v / kTicksPerSecond - kEpochDifference);
            // The ticks left over within the second become nanoseconds: 15 ticks are 1500 ns.
            s.tv_nsec = static_cast<long>(v % kTicksPerSecond) * 100;
        }
        return s;
    };
    const timespec times[2] = {toSpec(lastAccess), toSpec(lastWrite)};
    if (::futimens(f->fd(), times) != 0) {
        return fail(winErrorFromErrno(errno));
    }
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime) {
    if (fileTime == nullptr || localFileTime == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const std::int64_t v = ticks(*fileTime);
    const time_t seconds = static_cast<time_t>(v / kTicksPerSecond - kEpochDifference);
    struct tm local {};
    if (::localtime_r(&seconds, &local) == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    *localFileTime = fromTicks(v + static_cast<std::int64_t>(local.tm_gmtoff) * kTicksPerSecond);
    return TRUE;
}

// Reads the local time as if it were UTC to get its calendar fields, then lets mktime interpret
// those fields in the local zone. The difference of the two results is the shift: for 14:00 at two
// hours ahead of UTC, mktime gives 12:00 UTC and the shift is -7200 seconds.
BOOL LocalFileTimeToFileTime(const FILETIME* localFileTime, LPFILETIME fileTime) {
    if (fileTime == nullptr || localFileTime == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const std::int64_t v = ticks(*localFileTime);
    const time_t asUtc = static_cast<time_t>(v / kTicksPerSecond - kEpochDifference);
    struct tm fields {};
    if (::gmtime_r(&asUtc, &fields) == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // gmtime_r has set this to 0, which would claim standard time; -1 lets mktime decide whether
    // summer time applies on that date.
    fields.tm_isdst = -1;
    const time_t utc = ::mktime(&fields);
    *fileTime =
        fromTicks(v + (static_cast<std::int64_t>(utc) - static_cast<std::int64_t>(asUtc)) * kTicksPerSecond);
    return TRUE;
}

BOOL FileTimeToDosDateTime(const FILETIME* fileTime, WORD* fatDate, WORD* fatTime) {
    if (fileTime == nullptr || fatDate == nullptr || fatTime == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    const time_t seconds = static_cast<time_t>(ticks(*fileTime) / kTicksPerSecond - kEpochDifference);
    struct tm f {};
    // tm_year counts from 1900, so 80 to 207 are the years 1980 to 2107, which fit the seven year
    // bits. No zone shift is made here; a caller wanting local DOS times converts the file time
    // first.
    if (::gmtime_r(&seconds, &f) == nullptr || f.tm_year < 80 || f.tm_year > 207) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    *fatDate = static_cast<WORD>(((f.tm_year - 80) << 9) | ((f.tm_mon + 1) << 5) | f.tm_mday);
    *fatTime = static_cast<WORD>((f.tm_hour << 11) | (f.tm_min << 5) | (f.tm_sec / 2));
    return TRUE;
}

BOOL DosDateTimeToFileTime(WORD fatDate, WORD fatTime, LPFILETIME fileTime) {
    if (fileTime == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    struct tm f {};
    f.tm_year = ((fatDate >> 9) & 0x7F) + 80;
    f.tm_mon = ((fatDate >> 5) & 0x0F) - 1;
    f.tm_mday = fatDate & 0x1F;
    f.tm_hour = (fatTime >> 11) & 0x1F;
    f.tm_min = (fatTime >> 5) & 0x3F;
    f.tm_sec = (fatTime & 0x1F) * 2;
    // The bit fields can hold values no clock or calendar has: month 0 becomes -1, and a seconds
    // field of 30 becomes 60. An all-zero date is refused through its month.
    if (f.tm_mon < 0 || f.tm_mon > 11 || f.tm_mday == 0 || f.tm_hour > 23 || f.tm_min > 59 || f.tm_sec > 59) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // timegm reads the fields as UTC, matching the gmtime_r used for the opposite direction.
    const time_t seconds = ::timegm(&f);
    *fileTime = fromTicks((static_cast<std::int64_t>(seconds) + kEpochDifference) * kTicksPerSecond);
    return TRUE;
}

// Reads all names, sorts them, keeps those that match with their details, and returns the first
// along with a handle for the rest. Wildcards apply to the last path component only.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
    if (pattern == nullptr || data == nullptr || *pattern == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string text = wideToUtf8(pattern);
    // Cuts behind the last separator of either kind: "logs\*.txt" gives the folder "logs\" and the
    // pattern "*.txt". A pattern ending in a separator names nothing and is refused below.
    const auto cut = text.find_last_of("\\/");
    std::string folder = cut == std::string::npos ? "." : text.substr(0, cut + 1);
    const std::string wanted = cut == std::string::npos ? text : text.substr(cut + 1);
    const std::string dir = mapWindowsPath(folder);
    if (wanted.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        // A missing folder is told apart from a folder without a match, which gives
        // ERROR_FILE_NOT_FOUND further down.
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : winErrorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, shows
    // which it was.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        names.emplace_back(e->d_name);
    }
    // Kept before closedir can change it.
    const int readError = errno;
    ::closedir(d);
    auto search = std::make_shared<WideSearch>();
    if (readError != 0) {
        search->endError = winErrorFromErrno(readError);
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        // "." and ".." first, as on Windows; then by name.
        const bool dotA = a == "." || a == "..";
        const bool dotB = b == "." || b == "..";
        // This must stay a strict ordering for std::sort: the dot entries rank before the others,
        // and within each group names compare by bytes.
        return dotA != dotB ? dotA : a < b;
    });
    const std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    for (const auto& n : names) {
        if (!wildcardMatches(wanted.c_str(), n.c_str())) {
            continue;
        }
        WIN32_FIND_DATAW w{};
        const std::wstring wide = utf8ToWide(n);
        // The limit leaves room for the terminator, which the zeroed structure already provides.
        if (wide.size() >= MAX_PATH) {
            search->endError = ERROR_FILENAME_EXCED_RANGE;
            break;
        }
        wide.copy(w.cFileName, wide.size());
        struct stat st {};
        if (::stat((base + n).c_str(), &st) == 0) {
            w.dwFileAttributes = attributesOf(st, n);
            w.ftCreationTime = fromTimespec(st.st_mtim);
            w.ftLastAccessTime = fromTimespec(st.st_atim);
            w.ftLastWriteTime = fromTimespec(st.st_mtim);
            const auto size = S_ISDIR(st.st_mode) ? 0ull : static_cast<std::uint64_t>(st.st_size);
            w.nFileSizeHigh = static_cast<DWORD>(size >> 32);
            w.nFileSizeLow = static_cast<DWORD>(size);
        } else {
            // Reached for a dangling link, among others; times and sizes stay zero.
            w.dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
        }
        search->found.push_back(w);
    }
    // With no entry to deliver first, the stored error is reported at once instead of being left
    // for FindNextFileW.
    if (search->found.empty()) {
        SetLastError(search->endError == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : search->endError);
        return INVALID_HANDLE_VALUE;
    }
    *data = search->found.front();
    return insertHandle(search);
}

BOOL FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW data) {
    auto search = lookupHandleAs<WideSearch>(handle);
    if (!search || data == nullptr) {
        return fail(ERROR_INVALID_HANDLE);
    }
    // Threads sharing one search handle each receive a different entry, because reading and
    // advancing next happen under the lock.
    std::lock_guard lock(search->lock);
    // next does not move here, so repeated calls after the end keep giving the same error.
    if (search->next >= search->found.size()) {
        return fail(search->endError);
    }
    *data = search->found[search->next++];
    return TRUE;
}

// Has FormatMessageA allocate the narrow text whatever the caller asked for, so its full length is
// known before the wide copy is placed. If that call fails, the error it left is passed on.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, void* arguments) {
    if (buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char* narrow = nullptr;
    if (FormatMessageA((flags & ~FORMAT_MESSAGE_ALLOCATE_BUFFER) | FORMAT_MESSAGE_ALLOCATE_BUFFER, source,
                       messageId, languageId, reinterpret_cast<LPSTR>(&narrow), 0, arguments) == 0) {
        return 0;
    }
    const std::wstring text = utf8ToWide(narrow);
    LocalFree(narrow);
    if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
        auto* block = static_cast<wchar_t*>(std::malloc((text.size() + 1) * sizeof(wchar_t)));
        if (block == nullptr) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        text.copy(block, text.size());
        // With FORMAT_MESSAGE_ALLOCATE_BUFFER, buffer is really the address of a pointer, which
        // receives the block; size is ignored in that case.
        block[text.size()] = L'\0';
        *reinterpret_cast<wchar_t**>(buffer) = block;
        return static_cast<DWORD>(text.size());
    }
    // size counts wide characters, not bytes: a text of 10 needs at least 11. Nothing is written
    // when it is too small.
    if (size < text.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    text.copy(buffer, text.size());
    buffer[text.size()] = L'\0';
    return static_cast<DWORD>(text.size());
}

}  // namespace vorn::win
