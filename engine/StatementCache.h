#pragma once

#include <string>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace vorn::storesql {

// The statements of one store on the run's database, each prepared once on first use and reused
// until cleared (before the connection closes, or when the store's schema changes).
class StatementCache {
  public:
    StatementCache() = default;
    ~StatementCache() { clear(); }
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // Null when the statement cannot be prepared; throws `noDatabase` without a connection.
    sqlite3_stmt* get(sqlite3* database, const std::string& sql, const char* noDatabase);
    void clear() noexcept;

  private:
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace vorn::storesql
