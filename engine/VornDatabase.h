#pragma once

#include <filesystem>

struct sqlite3;

namespace vorn {

// The run's database file, one per installation folder and one run long. An exclusive lock on
// "<file>.lock" beside it is taken before the file is deleted and created afresh, and held until
// the database is closed, so a second process on the same folder can neither remove nor share the
// live file. The lock is the kernel's (flock): it ends with its process, so a process that was
// killed leaves nothing that blocks the next run.
class VornDatabase {
  public:
    // Takes the lock, deletes any file of an earlier run and opens a new one. Throws
    // std::runtime_error "Can't open Database error: <cause>"; the cause is "<name> is in use by
    // another Vorn process" when another process holds the lock.
    explicit VornDatabase(std::filesystem::path file);
    ~VornDatabase();
    VornDatabase(const VornDatabase&) = delete;
    VornDatabase& operator=(const VornDatabase&) = delete;

    // The connection, null once closed.
    sqlite3* connection() const { return database_; }
    const std::filesystem::path& file() const { return file_; }

    // Closes the connection, deletes the file and releases the lock; later calls do nothing.
    void close() noexcept;

  private:
    std::filesystem::path file_;
    int lockFd_ = -1;
    sqlite3* database_ = nullptr;
};

}  // namespace vorn
