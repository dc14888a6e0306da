/*
 * Packs a folder tree into a cabinet through FCI, and lists, checks or unpacks a cabinet through
 * FDI. Packing runs create, then addFolderToCab, which calls addFile for each file, then
 * flushAndDestroy. FCI hands its callbacks the object as a context pointer, while the FDI
 * callbacks find theirs in extractionSlot, which must be set before FDI runs. Extraction writes
 * each file to a temporary beside its final name and renames it when it is complete. The memory
 * classes replace file access with reads from a block, so an embedded cabinet needs no file of its
 * own.
 */
#include "packer/CabinetEngine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "packer/StopSignals.h"
#include "platform/deviceio/DeviceIo.h"  // CreateFileW
#include "platform/win/FileApi.h"
#include "platform/win/Handles.h"
#include "platform/win/Resources.h"
#include "platform/win/WideText.h"

namespace vorn::packer {

using namespace vorn::win;

namespace {

// Counted in UTF-8 bytes, not characters: with the terminator a path fills 260 bytes, and a letter
// such as "é" takes two of them.
constexpr std::size_t kMaxAnsi = 259;
constexpr USHORT kKeptAttributes = 0x27;  // read-only, hidden, system, archive

// The extraction callbacks carry no context: the object in use sits in this slot.
thread_local CCabinetExtractBase* extractionSlot = nullptr;

// ---- creation callbacks ----

void* allocate(ULONG cb) {
    return std::malloc(cb);
}
void release(void* p) {
    std::free(p);
}
// The result doubles as FCI's file handle: it is the plain descriptor, which the callbacks below
// cast back to int. A failed open yields -1, the value FCI takes as an error.
INT_PTR openFile(char* path, int flags, int mode, int* err, void*) {
    const int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd < 0) {
        *err = errno;
    }
    return fd;
}
// A count below the one asked for is no error, and 0 means the end of the file. Only a failed read
// gives -1, which as a UINT is 0xFFFFFFFF.
UINT readFile(INT_PTR hf, void* buffer, UINT count, int* err, void*) {
    const ssize_t n = ::read(static_cast<int>(hf), buffer, count);
    if (n < 0) {
        *err = errno;
        return static_cast<UINT>(-1);
    }
    return static_cast<UINT>(n);
}
UINT writeFile(INT_PTR hf, void* buffer, UINT count, int* err, void*) {
    const ssize_t n = ::write(static_cast<int>(hf), buffer, count);
    // A short write counts as a failure too. It leaves errno unset, so ENOSPC is reported in its
    // place.
    if (n != static_cast<ssize_t>(count)) {
        *err = n < 0 ? errno : ENOSPC;
        return static_cast<UINT>(-1);
    }
    return count;
}
int closeFile(INT_PTR hf, int* err, void*) {
    // A handle of -1 stands for a file that was never opened, so closing it succeeds without a
    // system call.
    if (hf == -1) {
        return 0;
    }
    if (::close(static_cast<int>(hf)) != 0) {
        *err = errno;
        return -1;
    }
    return 0;
}
long seekFile(INT_PTR hf, long distance, int origin, int* err, void*) {
    const off_t at = ::lseek(static_cast<int>(hf), distance, origin);
    if (at < 0) {
        *err = errno;
        return -1;
    }
    return static_cast<long>(at);
}
int deleteFile(char* path, int* err, void*) {
    if (::unlink(path) != 0) {
        *err = errno;
        return -1;
    }
    return 0;
}
BOOL temporaryFile(char* name, int size, void*) {
    return makeTemporaryFile(name, size) ? TRUE : FALSE;
}
// The pointer is the "this" that create gave to FCICreate, so the cast must name the same class.
// The answer goes back to FCI, where -1 would abort the packing.
int filePlaced(PCCAB, char* file, long size, BOOL, void* pv) {
    return static_cast<CCabinetCreate*>(pv)->OnFilePlaced(file, size);
}
long status(UINT kind, ULONG v1, ULONG v2, void* pv) {
    // The result of OnStatus is dropped. FCI takes -1 from this callback as a request to stop, so
    // an override cannot end the run this way.
    static_cast<CCabinetCreate*>(pv)->OnStatus(kind, v1, v2);
    return 0;
}
BOOL nextCabinet(PCCAB ccab, ULONG, void*) {
    // The label takes the old value of iDisk: create sets it to 0, so the first call writes "Disk
    // 0" and leaves 1 for the next.
    std::snprintf(ccab->szDisk, sizeof ccab->szDisk, "Disk %d", ccab->iDisk++);
    return TRUE;
}
// Gives FCI a source file's date, time and attributes together with the descriptor it will read
// from. The file is opened twice: first as a Win32 handle just for the time stamp, then as a
// descriptor, because readFile and closeFile work on descriptors.
INT_PTR openInfo(char* name, USHORT* date, USHORT* time, USHORT* attribs, int* err, void*) {
    const std::wstring wide = utf8ToWide(name);
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *err = static_cast<int>(GetLastError());
        return -1;
    }
    FILETIME written{};
    FILETIME local{};
    // A cabinet stores local time in DOS format, so the UTC time is shifted to local time first.
    // The extraction reverses these steps in the opposite order.
    const bool ok = GetFileTime(h, nullptr, nullptr, &written) && FileTimeToLocalFileTime(&written, &local) &&
                    FileTimeToDosDateTime(&local, date, time);
    CloseHandle(h);
    if (!ok) {
        *err = static_cast<int>(GetLastError());
        return -1;
    }
    const DWORD a = GetFileAttributesW(wide.c_str());
    *attribs = a == INVALID_FILE_ATTRIBUTES ? 0 : static_cast<USHORT>(a & kKeptAttributes);
    // With O_NONBLOCK the open returns at once even if the name is a pipe that nobody writes to.
    // It makes no difference for regular files.
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    return fd;
}

// ---- extraction callbacks ----

INT_PTR fdiOpen(char* path, int flags, int mode) {
    // This and the next five functions only forward to the object in the slot. The calls go
    // through its class, so the same FDI context can read from a file or from memory.
    return extractionSlot->Open(path, flags, mode);
}
UINT fdiRead(INT_PTR hf, void* buffer, UINT count) {
    return extractionSlot->Read(hf, buffer, count);
}
UINT fdiWrite(INT_PTR hf, void* buffer, UINT count) {
    return extractionSlot->Write(hf, buffer, count);
}
int fdiClose(INT_PTR hf) {
    return extractionSlot->Close(hf);
}
long fdiSeek(INT_PTR hf, long distance, int origin) {
    return extractionSlot->Seek(hf, distance, origin);
}
INT_PTR fdiNotify(FDINOTIFICATIONTYPE kind, PFDINOTIFICATION record) {
    return extractionSlot->OnNotify(kind, record);
}

bool fitsAnsi(const std::string& s) {
    return s.size() <= kMaxAnsi;
}

// Creates every missing folder of `dir` below `base`; refuses a path through a symbolic link or
// through anything that is no folder.
bool makeFoldersBelow(const std::string& base, const std::string& relative) {
    // The base must end with "/". For base "/out/" and relative "a/b/x.txt" the loop tests
    // "/out/a" and "/out/a/b" and leaves "x.txt" alone. The base itself is not tested, so the
    // destination may be a link.
    std::string path = base;
    std::size_t pos = 0;
    while (pos < relative.size()) {
        std::size_t end = relative.find('/', pos);
        if (end == std::string::npos) {
            break;  // the last part is the file itself
        }
        path += relative.substr(pos, end - pos);
        pos = end + 1;
        struct stat st {};
        // The test runs before the "/" is appended, because with a trailing slash lstat would
        // follow a symbolic link and report the folder behind it.
        const bool exists = ::lstat(path.c_str(), &st) == 0;
        path += '/';
        if (exists) {
            if (!S_ISDIR(st.st_mode)) {
                return false;
            }
        } else if (::mkdir(path.c_str(), 0777) != 0) {
            return false;
        }
    }
    return true;
}

// The destination's path for a stored name: separators become "/", the leading one is dropped.
std::string relativeOutput(const std::string& stored) {
    std::string out =
        stored.substr(stored.find_first_not_of("\\/") == std::string::npos ? stored.size()
                                                                           : stored.find_first_not_of("\\/"));
    for (char& c : out) {
        if (c == '\\') {
            c = '/';
        }
    }
    return out;
}

}  // namespace

// Accepts a stored name only if it stays below the destination. One leading separator is allowed,
// since addFolderToCab writes names such as "\sub\a.txt". Two of them, a colon, an empty name and
// any part that is empty, "." or ".." are refused, while "..a" passes because whole parts are
// compared.
bool isSafeStoredName(const std::string& name) {
    std::size_t leading = 0;
    while (leading < name.size() && (name[leading] == '\\' || name[leading] == '/')) {
        ++leading;
    }
    if (leading > 1 || leading == name.size() || name.find(':') != std::string::npos) {
        return false;
    }
    std::size_t pos = leading;
    // The "<=" lets a trailing separator be seen: for "a\" the second round starts at the end of
    // the name, finds an empty part and refuses it. For "a" the position jumps past the end and
    // the loop stops.
    while (pos <= name.size()) {
        std::size_t end = name.find_first_of("\\/", pos);
        if (end == std::string::npos) {
            end = name.size();
        }
        const std::string part = name.substr(pos, end - pos);
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
        pos = end + 1;
    }
    return true;
}

// Creates an empty file with a unique name and copies its path into the caller's buffer of "size"
// bytes. The file stays on disk, which keeps the name taken.
bool makeTemporaryFile(char* name, int size) {
    // One folder serves the whole process. It is stored only after mkdtemp succeeded, so a failed
    // first call is tried again by the next one.
    static std::string folder;
    if (folder.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/brelpack.XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            return false;
        }
        folder = pattern;
    }
    std::string path = folder + "/icatXXXXXX";
    const int fd = ::mkstemp(path.data());
    // The terminator needs a byte as well: a path of 30 characters needs a size of at least 31. If
    // it does not fit, the new file is removed again.
    if (fd < 0 || static_cast<int>(path.size()) >= size) {
        if (fd >= 0) {
            ::close(fd);
            ::unlink(path.c_str());
        }
        return false;
    }
    ::close(fd);
    std::memcpy(name, path.c_str(), path.size() + 1);
    return true;
}

// ---- creation ----

CCabinetCreate::CCabinetCreate() = default;

// Finishes a cabinet that was left open, but the result is lost here. A caller that needs to know
// whether the cabinet was written must call flushAndDestroy itself.
CCabinetCreate::~CCabinetCreate() {
    if (context_ != nullptr) {
        flushAndDestroy();
    }
}

// Must succeed before addFile is called, as it makes the context that addFile uses. The folder has
// to end with a separator, because FCI joins it directly with the cabinet's name.
bool CCabinetCreate::create(const std::string& cabinetFolder) {
    ccab_ = CCAB{};
    // The largest possible values for cabinet size and folder threshold keep FCI from starting a
    // new cabinet or folder because of a size limit set here.
    ccab_.cb = 0xFFFFFFFFu;
    ccab_.cbFolderThresh = 0xFFFFFFFFu;
    ccab_.iCab = 1;
    ccab_.iDisk = 0;
    ccab_.setID = 0;
    ccab_.fFailOnIncompressible = 0;
    std::snprintf(ccab_.szCab, sizeof ccab_.szCab, "%s", "Packed.cab");
    if (cabinetFolder.size() >= sizeof ccab_.szCabPath) {
        // Filled in by hand in the form FCI would use, so a caller can read error() in the same
        // way for this failure. The context stays null.
        erf_ = ERF{FCIERR_CAB_FILE, ERROR_FILENAME_EXCED_RANGE, TRUE};
        return false;
    }
    std::snprintf(ccab_.szCabPath, sizeof ccab_.szCabPath, "%s", cabinetFolder.c_str());
    context_ = FCICreate(&erf_, filePlaced, allocate, release, openFile, readFile, writeFile, closeFile,
                         seekFile, deleteFile, temporaryFile, &ccab_, this);
    return context_ != nullptr;
}

bool CCabinetCreate::addFile(const std::string& sourcePath, const std::string& storedName) {
    // FCIAddFile takes pointers to writable text, so it gets copies and the caller's strings stay
    // const.
    std::string source = sourcePath;
    std::string stored = storedName;
    return FCIAddFile(context_, source.data(), stored.data(), FALSE, nextCabinet, status, openInfo,
                      tcompTYPE_MSZIP) != FALSE;
}

// The context is destroyed whether or not the flush worked, and set to null so that the destructor
// does not flush a second time. It may not be called without a context.
bool CCabinetCreate::flushAndDestroy() {
    const bool flushed = FCIFlushCabinet(context_, TRUE, nextCabinet, status) != FALSE;
    FCIDestroy(context_);
    context_ = nullptr;
    return flushed;
}

int CCabinetCreate::OnFilePlaced(const char*, long) {
    return 0;
}

int CCabinetCreate::OnStatus(unsigned, unsigned long, unsigned long) {
    return 0;
}

int CCabCreate::OnFilePlaced(const char* storedName, long size) {
    std::printf("Added: %s %ld bytes\r\n", storedName, size);
    return 0;
}

// Adds the files below "current" depth first and stops at the first error, with failedPath naming
// the file or folder concerned. Both root and current must end with "/", since names are appended
// directly. Folders get no entry of their own, so an empty one leaves no trace in the cabinet.
DWORD addFolderToCab(CCabinetCreate& cab, const std::wstring& root, const std::wstring& current,
                     std::wstring& failedPath) {
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = current + L"*";
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        failedPath = current;
        return GetLastError();
    }
    DWORD result = ERROR_SUCCESS;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") {
            // In a do-while loop "continue" jumps to the condition, so the search still moves on
            // to the next entry. After the recursive call below, the same jump tests its result
            // and ends the loop on an error.
            continue;
        }
        const std::wstring full = current + name;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            result = addFolderToCab(cab, root, full + L"/", failedPath);
            continue;
        }
        // "\" + the path below the root, with backslashes.
        std::wstring stored = L"\\" + full.substr(root.size());
        for (wchar_t& c : stored) {
            if (c == L'/') {
                c = L'\\';
            }
        }
        // The length limit applies to the UTF-8 form, so both names are converted before they are
        // tested. With root "/a/Files/", the file "/a/Files/sub/x.txt" is stored as "\sub\x.txt".
        const std::string fullAnsi = wideToUtf8(full);
        const std::string storedAnsi = wideToUtf8(stored);
        if (!fitsAnsi(fullAnsi) || !fitsAnsi(storedAnsi)) {
            result = ERROR_FILENAME_EXCED_RANGE;
            failedPath = full;
            break;
        }
        if (!cab.addFile(fullAnsi, storedAnsi)) {
            // Adding the base keeps FCI's small operation codes apart from the Win32 codes that
            // this function also returns.
            result = kCabinetErrorBase + static_cast<DWORD>(cab.error().erfOper);
            failedPath = full;
            break;
        }
    } while (result == ERROR_SUCCESS && FindNextFileW(search, &found));
    if (result == ERROR_SUCCESS) {
        // Success here means that FindNextFileW ended the loop, so its error code tells a finished
        // listing from a broken one. It has to be read before FindClose, which could change it.
        const DWORD end = GetLastError();
        result = end == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : end;
        if (result != ERROR_SUCCESS) {
            failedPath = current;
        }
    }
    FindClose(search);
    return result;
}

// ---- extraction ----

CCabinetExtractBase::CCabinetExtractBase() = default;

CCabinetExtractBase::~CCabinetExtractBase() {
    if (context_ != nullptr) {
        FDIDestroy(context_);
    }
}

// The base versions of these five methods work on real descriptors. FDI takes -1 as failure, from
// Read and Write as 0xFFFFFFFF, and compares a shorter count with what it asked for.
INT_PTR CCabinetExtractBase::Open(char* path, int flags, int mode) {
    const int fd = ::open(path, flags | O_CLOEXEC, mode);
    return fd < 0 ? -1 : fd;
}

unsigned CCabinetExtractBase::Read(INT_PTR handle, void* buffer, unsigned count) {
    const ssize_t n = ::read(static_cast<int>(handle), buffer, count);
    return n < 0 ? static_cast<unsigned>(-1) : static_cast<unsigned>(n);
}

unsigned CCabinetExtractBase::Write(INT_PTR handle, void* buffer, unsigned count) {
    const ssize_t n = ::write(static_cast<int>(handle), buffer, count);
    return n < 0 ? static_cast<unsigned>(-1) : static_cast<unsigned>(n);
}

int CCabinetExtractBase::Close(INT_PTR handle) {
    return ::close(static_cast<int>(handle));
}

long CCabinetExtractBase::Seek(INT_PTR handle, long distance, int origin) {
    return static_cast<long>(::lseek(static_cast<int>(handle), distance, origin));
}

bool CCabinetExtractBase::AcceptFile(const char*) {
    return true;
}

// Has to run before Extract, which passes the context to FDICopy. The callbacks it registers need
// no slot yet, but every later read goes through it.
DWORD CCabinetExtractBase::createContext() {
    context_ = FDICreate(allocate, release, fdiOpen, fdiRead, fdiWrite, fdiClose, fdiSeek, cpuUNKNOWN, &erf_);
    return context_ == nullptr ? kCabinetErrorBase + static_cast<DWORD>(erf_.erfOper) : ERROR_SUCCESS;
}

// Runs the whole copy and cleans up after it. OnNotify does the work for each file; this method
// prepares the destination, then turns FDI's error into a result code and removes a temporary left
// behind. An empty destination serves for listing, where no file is accepted.
DWORD CCabinetExtractBase::Extract(const std::wstring& destination) {
    destination_ = wideToUtf8(destination);
    if (destination_.size() > kMaxAnsi) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    if (!destination_.empty() && destination_.back() != '/') {
        destination_ += '/';
    }
    if (!destination_.empty()) {
        // The destination itself, with every missing parent; the stored folders follow below it.
        std::error_code ignored;
        // The error is ignored because a destination that could not be made shows up when OnNotify
        // tries to create a folder or file in it.
        std::filesystem::create_directories(destination_, ignored);
    }
    std::string name;
    std::string folder;
    if (!cabinetPath_.empty()) {
        const auto cut = cabinetPath_.find_last_of('/');
        // "/tmp/a.cab" splits into "/tmp/" and "a.cab". Without a slash, cut is npos and cut + 1
        // wraps to 0, so the folder is empty and the name is the whole path.
        folder = cabinetPath_.substr(0, cut + 1);
        name = cabinetPath_.substr(cut + 1);
    }
    currentFile_.clear();
    damagedFile_.clear();
    const BOOL copied = FDICopy(context_, name.data(), folder.data(), 0, fdiNotify, nullptr, nullptr);
    if (copied == FALSE) {
        // The name is taken while currentFile_ still holds the file FDI was working on: OnNotify
        // sets it when a file begins and clears it when the file is closed.
        noteDamagedFile(erf_.erfOper);
    }
    if (!openOutput_.empty()) {
        // The copy gave up inside a file: its temporary goes, the file of that name stays as it was.
        ::unlink(openOutput_.c_str());
        openOutput_.clear();
    }
    clearPartialFile();
    if (copied == FALSE) {
        return kCabinetErrorBase + static_cast<DWORD>(erf_.erfOper);
    }
    return ERROR_SUCCESS;
}

// Only errors that point to bad data name a file. After a refusal by OnNotify, which FDI reports
// as a user abort, the name stays empty.
void CCabinetExtractBase::noteDamagedFile(int error) {
    damagedFile_ =
        error == FDIERROR_CORRUPT_CABINET || error == FDIERROR_MDI_FAIL ? currentFile_ : std::string();
}

// FDI's calls for one file come in pairs: fdintCOPY_FILE answers with a descriptor, 0 to skip the
// file or -1 to abort, and fdintCLOSE_FILE_INFO finishes it. Between them openOutput_ holds the
// temporary's path, and FDI writes the data through fdiWrite.
INT_PTR CCabinetExtractBase::OnNotify(FDINOTIFICATIONTYPE kind, PFDINOTIFICATION record) {
    if (kind == fdintCOPY_FILE) {
        currentFile_ = record->psz1;
        // Asked before the name is checked, so a listing also shows names that an extraction would
        // refuse.
        if (!AcceptFile(record->psz1)) {
            return 0;
        }
        const std::string stored = record->psz1;
        if (!isSafeStoredName(stored)) {
            std::printf("Refused stored name: %s\r\n", stored.c_str());
            return -1;
        }
        const std::string relative = relativeOutput(stored);
        if (destination_.empty() || !makeFoldersBelow(destination_, relative)) {
            if (!destination_.empty()) {
                std::printf("Refused stored name: %s\r\n", stored.c_str());
            }
            return -1;
        }
        const std::string path = destination_ + relative;
        struct stat st {};
        const bool exists = ::lstat(path.c_str(), &st) == 0;
        // A mode without any write bit, such as 0444, gives 0 here and ends the extraction instead
        // of replacing the file.
        if (exists && (!S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0)) {
            // A link, a folder or a read-only file at the output path.
            return -1;
        }
        // Written beside its name and renamed once whole: a failed run leaves what was there.
        std::string temporary = path.substr(0, path.find_last_of('/') + 1) + ".brelpack-XXXXXX";
        int fd = -1;
        {
            StopSignalsHeld held;  // an interrupted run leaves no temporary
            // Creating the file and recording it with setPartialFile must stay under the same
            // hold, or a signal between the two would leave a file nobody knows of. For
            // "/out/a/x.txt" it lies in "/out/a/", so the later rename stays within one folder.
            fd = ::mkostemp(temporary.data(), O_CLOEXEC);
            if (fd < 0) {
                return -1;
            }
            setPartialFile(temporary);
        }
        // From here on a failure anywhere in the copy lets Extract find and delete the temporary.
        openOutput_ = temporary;
        // The permissions of the file it replaces, or those a new file gets.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~mask));
        return fd;
    }
    if (kind == fdintCLOSE_FILE_INFO) {
        const std::string path = destination_ + relativeOutput(record->psz1);
        const std::string temporary = openOutput_;
        currentFile_.clear();
        // Closed before the times are set, so that no late write changes them and an error on
        // closing is noticed before the rename.
        if (Close(record->hf) != 0 || temporary.empty()) {
            return -1;  // its data may not all be there: Extract removes the temporary
        }
        const std::wstring wide = utf8ToWide(temporary);
        HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        // The time stamp is optional: if the open or a conversion fails, the file is still put in
        // place with its current time.
        if (h != INVALID_HANDLE_VALUE) {
            FILETIME local{};
            FILETIME utc{};
            if (DosDateTimeToFileTime(record->date, record->time, &local) &&
                LocalFileTimeToFileTime(&local, &utc)) {
                SetFileTime(h, &utc, nullptr, &utc);
            }
            CloseHandle(h);
        }
        // Comes after the time stamp, because a read-only attribute set earlier could make the
        // open for writing fail.
        SetFileAttributesW(wide.c_str(), record->attribs & kKeptAttributes);
        {
            StopSignalsHeld held;  // the name is taken, or the temporary is removed
            // The rename replaces an existing file in one step. If it fails, openOutput_ stays set
            // and Extract removes the temporary.
            if (::rename(temporary.c_str(), path.c_str()) != 0) {
                return -1;
            }
            clearPartialFile();
            openOutput_.clear();
        }
        // FDI expects a nonzero answer here, as 0 would count as a failure. For the remaining
        // notifications, 0 below lets it go on.
        return 1;
    }
    return 0;
}

// Ignores the path and hands out a free read position, where -1 marks a free one. Each handle thus
// moves through the block on its own. When all positions are taken, the open fails.
INT_PTR CCabinetMemoryExtract::Open(char*, int, int) {
    for (int i = 0; i < kPositions; ++i) {
        if (positions_[i] == -1) {
            positions_[i] = 0;
            return kFirstPseudoHandle + i;
        }
    }
    return -1;
}

unsigned CCabinetMemoryExtract::Read(INT_PTR handle, void* buffer, unsigned count) {
    if (!isPseudo(handle)) {
        return CCabinetExtractBase::Read(handle, buffer, count);
    }
    long& position = positions_[handle - kFirstPseudoHandle];
    if (position < 0) {
        return static_cast<unsigned>(-1);
    }
    // The count is cut to what is left: with a size of 100 and a position of 90, a request for 32
    // bytes yields 10, and the next one yields 0.
    const std::size_t left = size_ - static_cast<std::size_t>(position);
    const std::size_t n = count < left ? count : left;
    if (n != 0) {
        std::memcpy(buffer, bytes_ + position, n);
    }
    position += static_cast<long>(n);
    return static_cast<unsigned>(n);
}

int CCabinetMemoryExtract::Close(INT_PTR handle) {
    if (!isPseudo(handle)) {
        return CCabinetExtractBase::Close(handle);
    }
    positions_[handle - kFirstPseudoHandle] = -1;
    return 0;
}

long CCabinetMemoryExtract::Seek(INT_PTR handle, long distance, int origin) {
    if (!isPseudo(handle)) {
        return CCabinetExtractBase::Seek(handle, distance, origin);
    }
    long& position = positions_[handle - kFirstPseudoHandle];
    // Stays -1 for SEEK_END or any other origin, which the test below then refuses. With a size of
    // 100, target 99 is accepted and 100 is not; after a refusal the position is unchanged.
    long target = -1;
    if (origin == SEEK_SET) {
        target = distance;
    } else if (origin == SEEK_CUR) {
        target = position + distance;
    }
    if (position < 0 || target < 0 || static_cast<std::size_t>(target) >= size_) {
        errno = EBADF;
        return -1;
    }
    position = target;
    return target;
}

// Prints the name in both modes. When only listing, the false answer makes OnNotify skip the file,
// so nothing is written.
bool CBrelExtract::AcceptFile(const char* storedName) {
    std::printf("%s\r\n", storedName);
    return extract_;
}

namespace {

// Takes every file of the cabinet and throws its data away, so that the whole cabinet is read.
class CCabinetCheck final : public CCabinetMemoryExtract {
  public:
    // A made-up handle that notify returns for each file. Write and Close catch it before the base
    // class could treat it as a descriptor.
    static constexpr INT_PTR kDiscard = 0x9000;

    DWORD check() {
        char none[1] = {0};
        if (FDICopy(context(), none, none, 0, notify, nullptr, nullptr) != FALSE) {
            return ERROR_SUCCESS;
        }
        noteDamagedFile(error().erfOper);
        return kCabinetErrorBase + static_cast<DWORD>(error().erfOper);
    }

    unsigned Write(INT_PTR handle, void* buffer, unsigned count) override {
        // Claims that all bytes were written, so FDI goes on to unpack the rest and meets any
        // damaged data.
        return handle == kDiscard ? count : CCabinetMemoryExtract::Write(handle, buffer, count);
    }
    int Close(INT_PTR handle) override {
        return handle == kDiscard ? 0 : CCabinetMemoryExtract::Close(handle);
    }

  private:
    static INT_PTR notify(FDINOTIFICATIONTYPE kind, PFDINOTIFICATION record) {
        // The cast holds because checkCabinet puts a CCabinetCheck in the slot before it calls
        // check.
        auto* self = static_cast<CCabinetCheck*>(extractionSlot);
        if (kind == fdintCOPY_FILE) {
            self->currentFile_ = record->psz1;
            return kDiscard;
        }
        if (kind == fdintCLOSE_FILE_INFO) {
            self->currentFile_.clear();
            self->Close(record->hf);
            return 1;
        }
        return 0;
    }
};

}  // namespace

// Unpacks the block without writing files. The damaged file's name is set only if a context could
// be made, and it is empty after success.
DWORD checkCabinet(const std::uint8_t* bytes, std::size_t size, std::wstring& damagedFile) {
    CCabinetCheck check;
    extractionSlot = &check;
    check.setBlock(bytes, size);
    DWORD result = check.createContext();
    if (result == ERROR_SUCCESS) {
        result = check.check();
        damagedFile = utf8ToWide(check.damagedFile());
    }
    extractionSlot = nullptr;
    return result;
}

// Lists or extracts the cabinet stored as a resource in the target. The steps depend on each
// other: the block is set from the loaded resource, then the context is made, then the cabinet is
// read.
DWORD accessEmbeddedCab(const std::wstring& target, bool extract, const std::wstring& destination,
                        std::wstring& damagedFile) {
    CBrelExtract extraction(extract);
    extractionSlot = &extraction;
    std::printf("Accessing embedding CAB in binary\r\n");
    // Read as data: loading the target as a module would run its code.
    HMODULE module = LoadLibraryExW(target.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) {
        return GetLastError();
    }
    DWORD result = ERROR_SUCCESS;
    HRSRC resource = FindResourceW(module, makeIntResource(kEmbeddedCabId), makeIntResource(RT_RCDATA_ID));
    HGLOBAL loaded = resource == nullptr ? nullptr : LoadResource(module, resource);
    // Covers a missing resource as well as a failed load, since LoadResource is skipped when
    // nothing was found. The error code is read before another call can replace it.
    if (loaded == nullptr) {
        result = GetLastError();
    } else {
        extraction.setBlock(static_cast<const std::uint8_t*>(LockResource(loaded)),
                            SizeofResource(module, resource));
        result = extraction.createContext();
    }
    if (result == ERROR_SUCCESS) {
        const INT_PTR h = extraction.Open(nullptr, 0, 0);
        FDICABINETINFO info{};
        FDIIsCabinet(extraction.context(), h, &info);
        extraction.Close(h);
        result = extraction.Extract(extract ? destination : std::wstring());
        damagedFile = utf8ToWide(extraction.damagedFile());
    }
    // Freed only after the extraction, because the block handed to setBlock lies in the loaded
    // module.
    FreeLibrary(module);
    std::fflush(stdout);
    return result;
}

}  // namespace vorn::packer
