/*
 * Ties the life of one SQLite file to an exclusive kernel lock on a file beside it. The
 * constructor locks, deletes leftovers and opens; close shuts the connection, deletes the files
 * and only then gives up the lock. A constructor step that fails releases what it holds before
 * throwing, because no destructor runs for an object that was never completed.
 */
#include "engine/VornDatabase.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vorn {
namespace {

constexpr const char* kOpenFailed = "Can't open Database error: ";

}  // namespace

VornDatabase::VornDatabase(std::filesystem::path file) : file_(std::move(file)) {
    const std::string lockPath = file_.string() + ".lock";
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) throw std::runtime_error(kOpenFailed + lockPath + ": " + std::strerror(errno));
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for its holder.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since close may overwrite errno.
        const int error = errno;
        ::close(lockFd_);
        lockFd_ = -1;
        if (error == EWOULDBLOCK)
            throw std::runtime_error(kOpenFailed + file_.filename().string() +
                                     " is in use by another Vorn process");
        throw std::runtime_error(kOpenFailed + lockPath + ": " + std::strerror(error));
    }
    // Nothing of an earlier run carries over; a missing file is normal.
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
    std::filesystem::remove(file_.string() + "-journal", ignored);

    sqlite3* database = nullptr;
    const int status =
        sqlite3_open_v2(file_.c_str(), &database,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (status != SQLITE_OK) {
        // Copied before sqlite3_close frees the handle that owns the message; without a handle
        // only the status code can be described.
        const std::string message =
            kOpenFailed + std::string(database ? sqlite3_errmsg(database) : sqlite3_errstr(status));
        sqlite3_close(database);
        ::close(lockFd_);
        lockFd_ = -1;
        throw std::runtime_error(message);
    }
    database_ = database;
}

VornDatabase::~VornDatabase() {
    close();
}

void VornDatabase::close() noexcept {
    if (database_ != nullptr) {
        sqlite3_close_v2(database_);
        database_ = nullptr;
    }
    // The lock file itself stays on disk: were it deleted, two processes could each lock a
    // different file under the same name.
    if (lockFd_ >= 0) {
        // Deleted while the lock is still held, so no other process can have taken the file over.
        std::error_code ignored;
        std::filesystem::remove(file_, ignored);
        std::filesystem::remove(file_.string() + "-journal", ignored);
        ::close(lockFd_);
        lockFd_ = -1;
    }
}

}  // namespace vorn
